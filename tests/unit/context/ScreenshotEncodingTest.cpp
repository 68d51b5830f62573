#include "context/ScreenshotCapture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace wispen;

TEST(ScreenshotEncoding, JpegKeepsSizeAndColourOfBothPixelOrders) {
    // 1600 × 1200 pixels (an 800 × 600 window at scale 2), one colour, in both byte orders.
    const int width = 1600, height = 1200;
    for (bool bgrx : {true, false}) {
        SCOPED_TRACE(bgrx ? "B,G,R,X" : "X,R,G,B");
        QByteArray pixels(width * height * 4, Qt::Uninitialized);
        for (int i = 0; i < width * height; ++i) {
            const char px[4] = {bgrx ? char(0x20) : char(0),
                                bgrx ? char(0x80) : char(0xE0),
                                bgrx ? char(0xE0) : char(0x80),
                                bgrx ? char(0) : char(0x20)};
            std::memcpy(pixels.data() + i * 4, px, 4);
        }
        const auto jpeg = ScreenshotCapture::encodeJpeg(pixels, width, height, width * 4, bgrx);
        ASSERT_TRUE(jpeg);
        tjhandle handle = tjInitDecompress();
        int w = 0, h = 0, subsampling = 0, colorspace = 0;
        ASSERT_EQ(tjDecompressHeader3(handle,
                                      reinterpret_cast<const unsigned char*>(jpeg->constData()),
                                      static_cast<unsigned long>(jpeg->size()),
                                      &w,
                                      &h,
                                      &subsampling,
                                      &colorspace),
                  0);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
        ASSERT_EQ(tjDecompress2(handle,
                                reinterpret_cast<const unsigned char*>(jpeg->constData()),
                                static_cast<unsigned long>(jpeg->size()),
                                rgb.data(),
                                w,
                                0,
                                h,
                                TJPF_RGB,
                                0),
                  0);
        tjDestroy(handle);
        // R=0xE0, G=0x80, B=0x20 give or take the JPEG error.
        EXPECT_NEAR(rgb[0], 0xE0, 6);
        EXPECT_NEAR(rgb[1], 0x80, 6);
        EXPECT_NEAR(rgb[2], 0x20, 6);
    }
    EXPECT_FALSE(ScreenshotCapture::encodeJpeg(QByteArray(10, 0), 100, 100, 400, true));
}
