"""The Parakeet encoder (subsampling + Conformer layers) as a PyTorch module that exports to ONNX.

The module computes what the reference (asr/tests/reference/make_reference.py) computes for a
window whose frames are all valid, from the same state dict, with a dynamic time axis: input
`features` [frames, mels] float32, output `encoded` [frames / 8, d] float32. The relative
positions are made inside the graph, the point-wise convolutions are matrix products over the time
rows (the same arithmetic as a kernel-1 convolution), and batch norm stays a node (ONNX Runtime
folds it into the depthwise convolution).

Two exports:
  fp32  every weight as stored;
  int8  what dynamic quantisation gives ONNX Runtime users: every weight matrix (feed-forward,
        attention projections, point-wise convolutions, subsampling output) as int8, symmetric,
        one scale per output column; the activations quantised at run time to uint8 over the
        tensor's range (DynamicQuantizeLinear; ONNX Runtime's MatMulInteger takes one activation
        zero point per tensor, not per row), int32 sums, scaled back to float. ONNX Runtime fuses
        the pattern into its DynamicQuantizeMatMul kernel. The convolutions and attention scores
        stay in float, as in our engine.

The graph is written with torch.onnx.export alone (no `onnx` or ONNX Runtime Python package is
needed); a model over 2 GB is stored with its weights as external files beside it.
"""

import math
import os

import torch
import torch.nn.functional as F
from torch import nn

OPSET = 13


class _QuantMatMul(torch.autograd.Function):
    """x [rows, k] times an int8 weight [k, n] with per-column scales, exported as
    DynamicQuantizeLinear -> MatMulInteger -> Cast -> Mul (ONNX Runtime's dynamic int8 pattern).
    In PyTorch it computes the same quantised arithmetic, so the export can be checked against it."""

    @staticmethod
    def forward(ctx, x, wq, scale, wzero):
        lo = torch.clamp(x.min(), max=0.0)
        hi = torch.clamp(x.max(), min=0.0)
        xs = (hi - lo) / 255.0
        xs = torch.where(xs > 0, xs, torch.ones_like(xs))
        xz = torch.clamp(torch.round(-lo / xs), 0, 255)
        xq = torch.clamp(torch.round(x / xs) + xz, 0, 255)
        acc = (xq - xz) @ (wq.to(torch.float32) - wzero.to(torch.float32))
        return acc * (xs * scale)

    @staticmethod
    def symbolic(g, x, wq, scale, wzero):
        xq, xs, xz = g.op("DynamicQuantizeLinear", x, outputs=3)
        acc = g.op("MatMulInteger", xq, wq, xz, wzero)
        accf = g.op("Cast", acc, to_i=1)  # TensorProto.FLOAT
        return g.op("Mul", accf, g.op("Mul", xs, scale))


class Linear(nn.Module):
    """y = x W^T + b with W [out, in] from the state dict; int8 keeps W^T quantised per column."""

    def __init__(self, weight, bias=None, int8=False):
        super().__init__()
        self.int8 = int8
        w = weight.detach().to(torch.float32)
        if int8:
            scale = w.abs().amax(dim=1).clamp(min=1e-30) / 127.0  # per output channel
            q = torch.clamp(torch.round(w / scale.unsqueeze(1)), -127, 127).to(torch.int8)
            self.register_buffer("wq", q.t().contiguous())  # [in, out]
            self.register_buffer("scale", scale.contiguous())
            self.register_buffer("wzero", torch.zeros(w.shape[0], dtype=torch.int8))
        else:
            self.weight = nn.Parameter(w.clone(), requires_grad=False)
        self.bias = None if bias is None else nn.Parameter(bias.detach().clone(), requires_grad=False)

    def forward(self, x):
        if self.int8:
            y = _QuantMatMul.apply(x, self.wq, self.scale, self.wzero)
            return y if self.bias is None else y + self.bias
        return F.linear(x, self.weight, self.bias)


def _param(t):
    return nn.Parameter(t.detach().clone(), requires_grad=False)


class Layer(nn.Module):
    def __init__(self, sd, l, cfg, int8):
        super().__init__()
        p = f"encoder.layers.{l}."
        self.d, self.heads, self.kernel = cfg["d"], cfg["heads"], cfg["kernel"]

        def lin(name, bias=True):
            return Linear(sd[p + name + ".weight"], sd.get(p + name + ".bias") if bias else None, int8)

        def pw(name):  # kernel-1 convolution [out, in, 1] as a matrix product
            return Linear(sd[p + name + ".weight"][:, :, 0], sd.get(p + name + ".bias"), int8)

        self.norms = nn.ModuleDict()
        for name in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            norm = nn.LayerNorm(self.d, eps=1e-5)
            norm.weight = _param(sd[p + name + ".weight"])
            norm.bias = _param(sd[p + name + ".bias"])
            self.norms[name] = norm
        self.ff1 = nn.ModuleList([lin("feed_forward1.linear1"), lin("feed_forward1.linear2")])
        self.ff2 = nn.ModuleList([lin("feed_forward2.linear1"), lin("feed_forward2.linear2")])
        self.q, self.k, self.v = lin("self_attn.linear_q"), lin("self_attn.linear_k"), lin("self_attn.linear_v")
        self.out = lin("self_attn.linear_out")
        self.pos = lin("self_attn.linear_pos", bias=False)
        self.pos_bias_u = _param(sd[p + "self_attn.pos_bias_u"].unsqueeze(1))  # [heads, 1, dk]
        self.pos_bias_v = _param(sd[p + "self_attn.pos_bias_v"].unsqueeze(1))
        self.pw1, self.pw2 = pw("conv.pointwise_conv1"), pw("conv.pointwise_conv2")
        self.dw_weight = _param(sd[p + "conv.depthwise_conv.weight"])
        dw_bias = sd.get(p + "conv.depthwise_conv.bias")
        self.dw_bias = None if dw_bias is None else _param(dw_bias)
        self.bn = nn.BatchNorm1d(self.d, eps=1e-5)
        self.bn.weight = _param(sd[p + "conv.batch_norm.weight"])
        self.bn.bias = _param(sd[p + "conv.batch_norm.bias"])
        self.bn.running_mean.copy_(sd[p + "conv.batch_norm.running_mean"])
        self.bn.running_var.copy_(sd[p + "conv.batch_norm.running_var"])
        self.bn.eval()

    def forward(self, x, pos):
        T = x.shape[0]
        dk = self.d // self.heads
        x = x + 0.5 * self.ff1[1](F.silu(self.ff1[0](self.norms["norm_feed_forward1"](x))))

        h = self.norms["norm_self_att"](x)
        q = self.q(h).view(T, self.heads, dk).transpose(0, 1)
        k = self.k(h).view(T, self.heads, dk).transpose(0, 1)
        v = self.v(h).view(T, self.heads, dk).transpose(0, 1)
        pp = self.pos(pos).view(-1, self.heads, dk).transpose(0, 1)  # [heads, 2T-1, dk]
        ac = torch.matmul(q + self.pos_bias_u, k.transpose(1, 2))
        bd = torch.matmul(q + self.pos_bias_v, pp.transpose(1, 2))  # [heads, T, 2T-1]
        # Transformer-XL relative shift: row i takes positions T-1-i .. 2T-2-i.
        bd = F.pad(bd, (1, 0)).view(self.heads, -1, T)[:, 1:].reshape(self.heads, T, -1)[:, :, :T]
        attn = torch.softmax((ac + bd) / math.sqrt(dk), dim=-1)
        x = x + self.out(torch.matmul(attn, v).transpose(0, 1).reshape(T, self.d))

        h = F.glu(self.pw1(self.norms["norm_conv"](x)), dim=-1)  # [T, d]
        h = F.conv1d(h.t().unsqueeze(0), self.dw_weight, self.dw_bias, padding=(self.kernel - 1) // 2,
                     groups=self.d)
        h = F.silu(self.bn(h))[0].t()
        x = x + self.pw2(h)

        x = x + 0.5 * self.ff2[1](F.silu(self.ff2[0](self.norms["norm_feed_forward2"](x))))
        return self.norms["norm_out"](x)


class Encoder(nn.Module):
    def __init__(self, sd, cfg, int8=False):
        super().__init__()
        p = "encoder.pre_encode."
        self.d, self.C = cfg["d"], cfg["C"]
        self.conv0_w, self.conv0_b = _param(sd[p + "conv.0.weight"]), _param(sd[p + "conv.0.bias"])
        self.convs = nn.ParameterList()
        for a, b in (("2", "3"), ("5", "6")):
            for name in (a, b):
                self.convs.append(_param(sd[p + f"conv.{name}.weight"]))
                self.convs.append(_param(sd[p + f"conv.{name}.bias"]))
        self.sub_out = Linear(sd[p + "out.weight"], sd[p + "out.bias"], int8)
        self.layers = nn.ModuleList([Layer(sd, l, cfg, int8) for l in range(cfg["layers"])])
        self.register_buffer("inv_freq", torch.exp(
            torch.arange(0, self.d, 2, dtype=torch.float32) * -(math.log(10000.0) / self.d)))

    def forward(self, features):  # [frames, mels]
        x = features.unsqueeze(0).unsqueeze(0)
        x = F.relu(F.conv2d(x, self.conv0_w, self.conv0_b, stride=2, padding=1))
        for k in (0, 4):
            x = F.conv2d(x, self.convs[k], self.convs[k + 1], stride=2, padding=1, groups=self.C)
            x = F.relu(F.conv2d(x, self.convs[k + 2], self.convs[k + 3]))
        x = self.sub_out(x[0].transpose(0, 1).flatten(1))  # [T, C * f] -> [T, d]
        T = x.shape[0]
        # Sinusoidal embeddings of the relative positions T-1 .. -(T-1), sin/cos interleaved.
        positions = torch.arange(T - 1, -T, -1, dtype=torch.float32).unsqueeze(1) * self.inv_freq
        pos = torch.stack([torch.sin(positions), torch.cos(positions)], dim=-1).flatten(1)
        for layer in self.layers:
            x = layer(x, pos)
        return x


def export(sd, cfg, path, int8, example_frames=800):
    """Writes the encoder as ONNX to `path` (a temporary name first, renamed when complete)."""
    model = Encoder(sd, cfg, int8).eval()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    tmp = path + ".part"
    example = torch.zeros(example_frames, 128)
    with torch.no_grad():
        torch.onnx.export(model, (example,), tmp, input_names=["features"], output_names=["encoded"],
                          dynamic_axes={"features": {0: "frames"}, "encoded": {0: "time"}},
                          opset_version=OPSET, do_constant_folding=False)
    os.replace(tmp, path)
    return model
