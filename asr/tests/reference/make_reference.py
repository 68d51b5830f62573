#!/usr/bin/python3
"""Tiny random-weight Parakeet TDT models and their outputs from a PyTorch reference.

Writes, for each case, a .nemo-shaped archive (model_config.yaml, model_weights.ckpt written by
torch.save, tokenizer vocab) plus the reference's tensors as raw little-endian float32/int32 files
and an index (`tensors.txt`: name rows cols dtype). The reference follows NeMo's module structure
on purpose (full padded tensors with masks, Transformer-XL relative shift by padding and reshaping,
torch.nn.LSTM), so that it checks the engine's shortcuts rather than repeating them.

Usage: make_reference.py OUTDIR
       make_reference.py --check-golden GOLDEN_DIR   (the reference against NeMo's own tensors)
"""
import io
import math
import os
import sys
import tarfile
import unicodedata
from collections import OrderedDict

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)

CASES = [
    # A: v3-like (no biases, no xscaling, joint dropout index 2); the subsampled tensor is one
    # frame longer than the encoded length (valid feature frames a multiple of 8).
    dict(name="a", seed=11, C=8, d=48, layers=3, heads=3, ff=192, kernel=9, H=24, J=20,
         vocab=30, durations=[0, 1, 2, 3, 4], max_symbols=10, use_bias=False, xscaling=False,
         joint_dropout=True, samples=160 * 8 * 20 + 37),
    # B: biases everywhere, xscaling, kernel 5, joint without dropout (joint_net.1), max 3 symbols.
    dict(name="b", seed=23, C=16, d=64, layers=2, heads=4, ff=256, kernel=5, H=32, J=32,
         vocab=40, durations=[0, 1, 2, 3, 4], max_symbols=3, use_bias=True, xscaling=True,
         joint_dropout=False, samples=30001),
]

N_FFT, WIN, HOP, MELS, SR = 512, 400, 160, 128, 16000


def slaney_mel_fb():
    """Slaney-scale, Slaney-normalised triangular filters (float64 maths, float32 result)."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mel = 3.0 * f / 200.0
        log_region = f >= 1000.0
        mel = np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (math.log(6.4) / 27.0), mel)
        return mel

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = 200.0 * m / 3.0
        return np.where(m >= 15.0, 1000.0 * np.exp((math.log(6.4) / 27.0) * (m - 15.0)), f)

    mels = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), MELS + 2))
    freqs = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    fb = np.zeros((MELS, N_FFT // 2 + 1))
    for i in range(MELS):
        lo, c, hi = mels[i], mels[i + 1], mels[i + 2]
        fb[i] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
        fb[i] *= 2.0 / (hi - lo)
    return fb.astype(np.float32)


def vocabulary(n):
    base = ["<unk>", "\u2581the", "\u2581a", "\u2581", ".", ",", "?", "s", "er", "\u2581to",
            "in", "\u2581wh", "'", "!", "\u00bf", "\u2581b", "ing", "t", "e", "o"]
    letters = [c for c in "abcdfghijklmnpqruvwxyz"]
    pieces = base + [("\u2581" if k % 2 else "") + letters[k % len(letters)] + str(k) for k in range(n)]
    return pieces[:n]


def make_state_dict(cfg, g):
    C, d, L, Hh, ff, K = cfg["C"], cfg["d"], cfg["layers"], cfg["heads"], cfg["ff"], cfg["kernel"]
    H, J, V, D = cfg["H"], cfg["J"], cfg["vocab"], len(cfg["durations"])
    f3 = MELS
    for _ in range(3):
        f3 = (f3 - 1) // 2 + 1

    def w(*shape, scale=1.0):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        return torch.randn(*shape, generator=g) * (scale / math.sqrt(fan_in))

    def n(*shape, scale):
        return torch.randn(*shape, generator=g) * scale

    sd = OrderedDict()
    sd["preprocessor.featurizer.window"] = torch.hann_window(WIN, periodic=False)
    sd["preprocessor.featurizer.fb"] = torch.from_numpy(slaney_mel_fb()).unsqueeze(0)
    p = "encoder.pre_encode."
    sd[p + "out.weight"] = w(d, C * f3)
    sd[p + "out.bias"] = n(d, scale=0.1)
    sd[p + "conv.0.weight"] = w(C, 1, 3, 3)
    sd[p + "conv.0.bias"] = n(C, scale=0.1)
    for a, b in (("2", "3"), ("5", "6")):
        sd[p + f"conv.{a}.weight"] = w(C, 1, 3, 3)
        sd[p + f"conv.{a}.bias"] = n(C, scale=0.1)
        sd[p + f"conv.{b}.weight"] = w(C, C, 1, 1)
        sd[p + f"conv.{b}.bias"] = n(C, scale=0.1)
    for l in range(L):
        p = f"encoder.layers.{l}."

        def norm(name):
            sd[p + name + ".weight"] = 1 + n(d, scale=0.1)
            sd[p + name + ".bias"] = n(d, scale=0.1)

        def lin(name, o, i, bias=cfg["use_bias"]):
            sd[p + name + ".weight"] = w(o, i)
            if bias:
                sd[p + name + ".bias"] = n(o, scale=0.1)

        norm("norm_feed_forward1")
        lin("feed_forward1.linear1", ff, d)
        lin("feed_forward1.linear2", d, ff)
        norm("norm_conv")
        sd[p + "conv.pointwise_conv1.weight"] = w(2 * d, d, 1)
        if cfg["use_bias"]:
            sd[p + "conv.pointwise_conv1.bias"] = n(2 * d, scale=0.1)
        sd[p + "conv.depthwise_conv.weight"] = w(d, 1, K)
        if cfg["use_bias"]:
            sd[p + "conv.depthwise_conv.bias"] = n(d, scale=0.1)
        sd[p + "conv.batch_norm.weight"] = 1 + n(d, scale=0.2)
        sd[p + "conv.batch_norm.bias"] = n(d, scale=0.1)
        sd[p + "conv.batch_norm.running_mean"] = n(d, scale=0.3)
        sd[p + "conv.batch_norm.running_var"] = torch.rand(d, generator=g) * 1.5 + 0.5
        sd[p + "conv.batch_norm.num_batches_tracked"] = torch.tensor(77, dtype=torch.int64)
        sd[p + "conv.pointwise_conv2.weight"] = w(d, d, 1)
        if cfg["use_bias"]:
            sd[p + "conv.pointwise_conv2.bias"] = n(d, scale=0.1)
        norm("norm_self_att")
        sd[p + "self_attn.pos_bias_u"] = n(Hh, d // Hh, scale=0.2)
        sd[p + "self_attn.pos_bias_v"] = n(Hh, d // Hh, scale=0.2)
        for name in ("linear_q", "linear_k", "linear_v", "linear_out"):
            lin("self_attn." + name, d, d)
        lin("self_attn.linear_pos", d, d, bias=False)
        norm("norm_feed_forward2")
        lin("feed_forward2.linear1", ff, d)
        lin("feed_forward2.linear2", d, ff)
        norm("norm_out")
    emb = torch.randn(V + 1, H, generator=g)
    emb[V] = 0
    sd["decoder.prediction.embed.weight"] = emb
    for l in range(2):
        p = "decoder.prediction.dec_rnn.lstm."
        sd[p + f"weight_ih_l{l}"] = w(4 * H, H, scale=1.5)
        sd[p + f"weight_hh_l{l}"] = w(4 * H, H, scale=1.5)
        sd[p + f"bias_ih_l{l}"] = n(4 * H, scale=0.1)
        sd[p + f"bias_hh_l{l}"] = n(4 * H, scale=0.1)
    sd["joint.pred.weight"] = w(J, H, scale=1.5)
    sd["joint.pred.bias"] = n(J, scale=0.1)
    sd["joint.enc.weight"] = w(J, d, scale=1.5)
    sd["joint.enc.bias"] = n(J, scale=0.1)
    jn = "joint.joint_net.2." if cfg["joint_dropout"] else "joint.joint_net.1."
    out_w = w(V + 1 + D, J, scale=1.5)
    sd[jn + "weight"] = out_w - out_w.mean(dim=0, keepdim=True)
    sd[jn + "bias"] = torch.zeros(V + 1 + D)  # calibrated after the encoder has run
    return sd, jn


def synthetic_audio(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / SR
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.9 * t)
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 2.3 * t) ** 2
    x = 0.3 * env * np.sin(2 * np.pi * np.cumsum(f0) / SR) + 0.08 * np.sin(2 * np.pi * 2300 * t)
    x += 0.02 * rng.standard_normal(n)
    x[: n // 10] *= 0.05  # near silence at the start
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    return (pcm.astype(np.float32) / 32768.0)


def features(sd, audio):
    x = torch.from_numpy(audio)
    n = x.shape[0]
    valid = n // HOP
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    spec = torch.stft(y, n_fft=N_FFT, hop_length=HOP, win_length=WIN,
                      window=sd["preprocessor.featurizer.window"], center=True, pad_mode="constant",
                      return_complex=True)
    power = spec.abs() ** 2
    mel = sd["preprocessor.featurizer.fb"][0] @ power
    logmel = torch.log(mel + 2.0 ** -24)
    v = logmel[:, :valid]
    mean = v.mean(dim=1, keepdim=True)
    std = v.std(dim=1, keepdim=True)  # unbiased
    out = (logmel - mean) / (std + 1e-5)
    out[:, valid:] = 0.0
    return out, valid  # [mels, frames]


def subsample(sd, feats, length, C):
    p = "encoder.pre_encode."
    x = feats.t().unsqueeze(0).unsqueeze(0)  # [1, 1, T, mels]

    def mask(x, ln):
        x = x.clone()
        x[:, :, ln:, :] = 0
        return x

    def down(ln):
        return (ln + 2 - 3) // 2 + 1

    x = mask(x, length)
    x = F.conv2d(x, sd[p + "conv.0.weight"], sd[p + "conv.0.bias"], stride=2, padding=1)
    length = down(length)
    x = F.relu(mask(x, length))
    for a, b in (("2", "3"), ("5", "6")):
        x = mask(x, length)
        x = F.conv2d(x, sd[p + f"conv.{a}.weight"], sd[p + f"conv.{a}.bias"], stride=2, padding=1, groups=C)
        length = down(length)
        x = mask(x, length)
        x = F.conv2d(x, sd[p + f"conv.{b}.weight"], sd[p + f"conv.{b}.bias"])
        x = F.relu(mask(x, length))
    x = mask(x, length)
    b, c, t, f = x.shape
    x = x.transpose(1, 2).reshape(b, t, c * f)
    x = F.linear(x, sd[p + "out.weight"], sd[p + "out.bias"])
    return x[0], length


def rel_pos_emb(T, d):
    max_len = 5000
    positions = torch.arange(max_len - 1, -max_len, -1, dtype=torch.float32).unsqueeze(1)
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
    pe = torch.zeros(positions.size(0), d)
    pe[:, 0::2] = torch.sin(positions * div)
    pe[:, 1::2] = torch.cos(positions * div)
    center = pe.size(0) // 2 + 1
    return pe[center - T:center + T - 1]


def rel_shift(x):
    b, h, qlen, pos_len = x.size()
    x = F.pad(x, (1, 0))
    x = x.view(b, h, -1, qlen)[:, :, 1:].view(b, h, qlen, pos_len)
    return x


def layer(sd, l, x, pos, length, cfg):
    p = f"encoder.layers.{l}."
    d, Hh, K = cfg["d"], cfg["heads"], cfg["kernel"]
    dk = d // Hh
    T = x.shape[0]

    def ln(name, v):
        return F.layer_norm(v, (d,), sd[p + name + ".weight"], sd[p + name + ".bias"], 1e-5)

    def lin(name, v):
        return F.linear(v, sd[p + name + ".weight"], sd.get(p + name + ".bias"))

    def ff(prefix, v):
        return lin(prefix + ".linear2", F.silu(lin(prefix + ".linear1", v)))

    pad = torch.arange(T) >= length
    taps = {}
    r = ff("feed_forward1", ln("norm_feed_forward1", x))
    taps["ff1"] = r
    x = x + 0.5 * r

    h = ln("norm_self_att", x)
    q = lin("self_attn.linear_q", h).view(T, Hh, dk).transpose(0, 1)
    k = lin("self_attn.linear_k", h).view(T, Hh, dk).transpose(0, 1)
    v = lin("self_attn.linear_v", h).view(T, Hh, dk).transpose(0, 1)
    pp = F.linear(pos, sd[p + "self_attn.linear_pos.weight"]).view(-1, Hh, dk).transpose(0, 1)
    qu = q + sd[p + "self_attn.pos_bias_u"].unsqueeze(1)
    qv = q + sd[p + "self_attn.pos_bias_v"].unsqueeze(1)
    ac = torch.matmul(qu, k.transpose(-2, -1))
    bd = rel_shift(torch.matmul(qv, pp.transpose(-2, -1)).unsqueeze(0))[0][:, :, :T]
    scores = (ac + bd) / math.sqrt(dk)
    mask = pad.unsqueeze(0) | pad.unsqueeze(1)  # [T, T]
    scores = scores.masked_fill(mask.unsqueeze(0), -10000.0)
    attn = torch.softmax(scores, dim=-1).masked_fill(mask.unsqueeze(0), 0.0)
    ctx = torch.matmul(attn, v).transpose(0, 1).reshape(T, d)
    r = lin("self_attn.linear_out", ctx)
    taps["att"] = r
    x = x + r

    h = ln("norm_conv", x).t().unsqueeze(0)  # [1, d, T]
    h = F.conv1d(h, sd[p + "conv.pointwise_conv1.weight"], sd.get(p + "conv.pointwise_conv1.bias"))
    h = F.glu(h, dim=1)
    h = h.masked_fill(pad.view(1, 1, T), 0.0)
    h = F.conv1d(h, sd[p + "conv.depthwise_conv.weight"], sd.get(p + "conv.depthwise_conv.bias"),
                 padding=(K - 1) // 2, groups=d)
    h = F.batch_norm(h, sd[p + "conv.batch_norm.running_mean"], sd[p + "conv.batch_norm.running_var"],
                     sd[p + "conv.batch_norm.weight"], sd[p + "conv.batch_norm.bias"], False, 0.0, 1e-5)
    h = F.silu(h)
    h = F.conv1d(h, sd[p + "conv.pointwise_conv2.weight"], sd.get(p + "conv.pointwise_conv2.bias"))
    r = h[0].t()
    taps["conv"] = r
    x = x + r

    r = ff("feed_forward2", ln("norm_feed_forward2", x))
    taps["ff2"] = r
    x = x + 0.5 * r
    x = ln("norm_out", x)
    taps["out"] = x
    return x, taps


class Prediction:
    def __init__(self, sd, cfg):
        H = cfg["H"]
        self.V = cfg["vocab"]
        self.emb = sd["decoder.prediction.embed.weight"]
        self.lstm = torch.nn.LSTM(H, H, num_layers=2)
        with torch.no_grad():
            for l in range(2):
                for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
                    getattr(self.lstm, f"{name}_l{l}").copy_(sd[f"decoder.prediction.dec_rnn.lstm.{name}_l{l}"])
        self.pw, self.pb = sd["joint.pred.weight"], sd["joint.pred.bias"]

    def step(self, label, state):
        x = torch.zeros(1, 1, self.emb.shape[1]) if label == self.V else self.emb[label].view(1, 1, -1)
        with torch.no_grad():
            g, state = self.lstm(x, state)
        return g.view(-1), state


def greedy_tdt(enc_proj, pred, sd, jn, cfg, length, record_steps=3):
    V, durations, max_symbols = cfg["vocab"], cfg["durations"], cfg["max_symbols"]
    ow, ob = sd[jn + "weight"], sd[jn + "bias"]
    g, state = pred.step(V, None)
    pproj = F.linear(g, pred.pw, pred.pb)
    steps = []
    tokens, frames, durs = [], [], []
    t, symbols, last_t = 0, 0, -1
    while t < length:
        if t != last_t:
            symbols, last_t = 0, t
        logits = F.linear(torch.relu(enc_proj[t] + pproj), ow, ob)
        if len(steps) < record_steps:
            steps.append((g.clone(), state[0][:, 0].clone(), state[1][:, 0].clone(), logits.clone(), t))
        tok = int(torch.argmax(logits[:V + 1]))
        dur = durations[int(torch.argmax(logits[V + 1:]))]
        if tok == V:
            t += max(dur, 1)
            continue
        tokens.append(tok)
        frames.append(t)
        durs.append(dur)
        g, state = pred.step(tok, state)
        pproj = F.linear(g, pred.pw, pred.pb)
        symbols += 1
        t += dur
        if dur == 0 and symbols >= max_symbols:
            t += 1
    return tokens, frames, durs, steps


def detokenize(pieces, ids):
    text = "".join(pieces[i] for i in ids).replace("\u2581", " ")
    if text.startswith(" "):
        text = text[1:]
    punct = set()
    for piece in pieces:
        if piece.startswith("\u2581") or piece.startswith("##") or (piece.startswith("<") and piece.endswith(">")):
            continue
        punct.update(c for c in piece if unicodedata.category(c).startswith("P"))
    out = ""
    for c in text:
        if c in punct and out and out[-1].isspace():
            out = out[:-1]
        out += c
    return out


def yaml_quote(s):
    return "'" + s.replace("'", "''") + "'"


def write_nemo(path, cfg, sd, pieces, jn):
    durations = "".join(f"  - {d}\n" for d in cfg["durations"])
    config = f"""sample_rate: 16000
model_defaults:
  enc_hidden: {cfg['d']}
  pred_hidden: {cfg['H']}
  joint_hidden: {cfg['J']}
  tdt_durations:
{durations}tokenizer:
  dir: null
  type: bpe
  model_path: nemo:00000000000000000000000000000000_tokenizer.model
  spe_tokenizer_vocab: nemo:11111111111111111111111111111111_tokenizer.vocab
preprocessor:
  _target_: nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor
  sample_rate: 16000
  normalize: per_feature
  window_size: 0.025
  window_stride: 0.01
  window: hann
  features: {MELS}
  n_fft: {N_FFT}
  log: true
  frame_splicing: 1
  dither: 1.0e-05
  pad_to: 0
  pad_value: 0.0
encoder:
  _target_: nemo.collections.asr.modules.ConformerEncoder
  feat_in: {MELS}
  n_layers: {cfg['layers']}
  d_model: {cfg['d']}
  use_bias: {str(cfg['use_bias']).lower()}
  subsampling: dw_striding
  subsampling_factor: 8
  subsampling_conv_channels: {cfg['C']}
  self_attention_model: rel_pos
  n_heads: {cfg['heads']}
  att_context_size: [-1, -1]
  xscaling: {str(cfg['xscaling']).lower()}
  untie_biases: true
  conv_kernel_size: {cfg['kernel']}
  conv_norm_type: batch_norm
decoder:
  _target_: nemo.collections.asr.modules.RNNTDecoder
  blank_as_pad: true
  prednet:
    pred_hidden: {cfg['H']}
    pred_rnn_layers: 2
  vocab_size: {cfg['vocab']}
joint:
  _target_: nemo.collections.asr.modules.RNNTJoint
  num_extra_outputs: {len(cfg['durations'])}
  num_classes: {cfg['vocab']}
  vocabulary:
""" + "".join(f"  - {yaml_quote(p)}\n" for p in pieces) + f"""decoding:
  strategy: greedy_batch
  model_type: tdt
  durations:
{durations}  greedy:
    max_symbols: {cfg['max_symbols']}
"""
    files = {
        "./model_config.yaml": config.encode(),
        "./model_weights.ckpt": None,
        "./11111111111111111111111111111111_tokenizer.vocab":
            "".join(f"{p}\t{-k}\n" for k, p in enumerate(pieces)).encode(),
    }
    torch.save(sd, os.path.join(os.path.dirname(path), "model_weights.ckpt"))
    with tarfile.open(path, "w:") as tar:
        for name in sorted(files):
            if files[name] is None:
                tar.add(os.path.join(os.path.dirname(path), "model_weights.ckpt"), arcname=name)
            else:
                info = tarfile.TarInfo(name)
                info.size = len(files[name])
                tar.addfile(info, io.BytesIO(files[name]))
    os.remove(os.path.join(os.path.dirname(path), "model_weights.ckpt"))


def save(outdir, index, name, tensor, dtype="f32"):
    arr = np.asarray(tensor.detach().numpy() if isinstance(tensor, torch.Tensor) else tensor)
    arr = arr.astype(np.float32 if dtype == "f32" else np.int32)
    if arr.ndim == 1:
        arr = arr.reshape(1, -1)
    arr.tofile(os.path.join(outdir, name + ".bin"))
    index.append(f"{name} {arr.shape[0]} {arr.shape[1]} {dtype}")


def run_case(root, cfg):
    outdir = os.path.join(root, cfg["name"])
    os.makedirs(outdir, exist_ok=True)
    g = torch.Generator().manual_seed(cfg["seed"])
    sd, jn = make_state_dict(cfg, g)
    pieces = vocabulary(cfg["vocab"])
    audio = synthetic_audio(cfg["samples"], cfg["seed"])
    index = []
    with torch.no_grad():
        feats, valid = features(sd, audio)
        x, length = subsample(sd, feats, valid, cfg["C"])
        if cfg["xscaling"]:
            x = x * math.sqrt(cfg["d"])
        T = x.shape[0]
        pos = rel_pos_emb(T, cfg["d"])
        save(outdir, index, "features", feats[:, :valid].t())
        save(outdir, index, "subsampling", x[:length])
        layer_taps = []
        for l in range(cfg["layers"]):
            x, taps = layer(sd, l, x, pos, length, cfg)
            layer_taps.append(taps)
        for l, taps in enumerate(layer_taps):
            for k in ("ff1", "att", "conv", "ff2", "out"):
                save(outdir, index, f"layer{l}_{k}", taps[k][:length])
        enc_proj = F.linear(x, sd["joint.enc.weight"], sd["joint.enc.bias"])
        # Calibrate the output bias so that decoding emits a mix of tokens and blanks.
        pred = Prediction(sd, cfg)
        g0, _ = pred.step(cfg["vocab"], None)
        z = torch.relu(enc_proj[:length] + F.linear(g0, pred.pw, pred.pb))
        logits = F.linear(z, sd[jn + "weight"])
        bias = -logits.mean(dim=0) + 0.05 * torch.randn(logits.shape[1], generator=g)
        V = cfg["vocab"]
        calibrated = logits + bias
        margin = calibrated[:, :V].max(dim=1).values - calibrated[:, V]
        bias[V] += float(margin.median())
        sd[jn + "bias"] = bias
        tokens, frames, durs, steps = greedy_tdt(enc_proj, pred, sd, jn, cfg, length)
        save(outdir, index, "encoder", x[:length])
        save(outdir, index, "enc_proj", enc_proj[:length])
        for k, (gk, h, c, lg, t) in enumerate(steps):
            save(outdir, index, f"step{k}_pred", gk)
            save(outdir, index, f"step{k}_h", h)
            save(outdir, index, f"step{k}_c", c)
            save(outdir, index, f"step{k}_logits", lg)
        save(outdir, index, "tokens", np.array(tokens), "i32")
        save(outdir, index, "frames", np.array(frames), "i32")
        save(outdir, index, "durations", np.array(durs), "i32")
    audio.tofile(os.path.join(outdir, "audio.bin"))
    write_nemo(os.path.join(outdir, "model.nemo"), cfg, sd, pieces, jn)
    with open(os.path.join(outdir, "tensors.txt"), "w") as f:
        f.write("\n".join(index) + "\n")
    with open(os.path.join(outdir, "text.txt"), "w") as f:
        f.write(detokenize(pieces, tokens))
    with open(os.path.join(outdir, "steps.txt"), "w") as f:
        f.write(" ".join(str(s[4]) for s in steps) + "\n")
    print(f"case {cfg['name']}: {valid} feature frames, {length} encoder frames (tensor {T}), "
          f"{len(tokens)} tokens: {detokenize(pieces, tokens)!r}")


def check_golden(golden):
    """Runs the reference on the golden tiny model and compares with NeMo's tensors."""
    with tarfile.open(os.path.join(golden, "tiny.nemo")) as tar:
        ckpt = tar.extractfile("./model_weights.ckpt").read()
    sd = torch.load(io.BytesIO(ckpt))
    cfg = dict(C=16, d=64, layers=2, heads=4, ff=256, kernel=9, H=32, J=32, vocab=40,
               durations=[0, 1, 2, 3, 4], max_symbols=10, use_bias=False, xscaling=False)

    def gold(name, shape):
        return torch.from_numpy(np.fromfile(os.path.join(golden, name + ".bin"), dtype=np.float32).reshape(shape))

    audio = np.fromfile(os.path.join(golden, "audio.bin"), dtype=np.float32)
    worst = {}
    with torch.no_grad():
        feats, valid = features(sd, audio)
        worst["features"] = float((feats - gold("features", (128, 239))).abs().max())
        x, length = subsample(sd, feats, valid, cfg["C"])
        worst["subsampling"] = float((x[:length] - gold("subsampling_out", (30, 64))[:length]).abs().max())
        pos = rel_pos_emb(x.shape[0], cfg["d"])
        for l in range(cfg["layers"]):
            x, taps = layer(sd, l, x, pos, length, cfg)
            worst[f"layer{l}_out"] = float((x[:length] - gold(f"layer{l}_out", (30, 64))[:length]).abs().max())
        enc_proj = F.linear(x, sd["joint.enc.weight"], sd["joint.enc.bias"])
        tokens, frames, durs, _ = greedy_tdt(enc_proj, Prediction(sd, cfg), sd, "joint.joint_net.2.", cfg, length)
    expect = [np.fromfile(os.path.join(golden, f"result_{k}.bin"), dtype=np.int32).tolist()
              for k in ("tokens", "frames", "durations")]
    print("reference vs NeMo, max abs difference:", worst)
    ok = all(v < 1e-4 for k, v in worst.items() if k != "features") and worst["features"] < 2e-4
    ok = ok and [tokens, frames, durs] == expect
    print("decode", "matches" if [tokens, frames, durs] == expect else f"differs: {tokens} {frames} {durs}")
    return 0 if ok else 1


def main():
    if sys.argv[1] == "--check-golden":
        sys.exit(check_golden(sys.argv[2]))
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    for cfg in CASES:
        run_case(root, cfg)
    with open(os.path.join(root, "cases.txt"), "w") as f:
        f.write("\n".join(c["name"] for c in CASES) + "\n")


if __name__ == "__main__":
    main()
