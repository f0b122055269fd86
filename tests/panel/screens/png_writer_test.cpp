// The screenshot writer's PNG files, read back by a small independent reader: chunk CRCs, the
// zlib framing of the stored deflate blocks, the Adler-32 and every pixel.
#include "tests/panel/screens/png_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The caller must make sure four bytes are left at this position. Widening each byte before the
// shift keeps a high top bit out of a signed int.
uint32_t Big32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

const uint8_t* Bytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

TEST(PngWriter, ChecksumsMatchTheirPublishedCheckValues) {
    EXPECT_EQ(screens::Crc32(Bytes("123456789"), 9), 0xCBF43926u);
    // IEND carries no data, so the CRC of its type alone is the one that ends a PNG file.
    EXPECT_EQ(screens::Crc32(Bytes("IEND"), 4), 0xAE426082u);
    EXPECT_EQ(screens::Adler32(Bytes("Wikipedia"), 9), 0x11E60398u);
    // Running values continue across pieces.
    EXPECT_EQ(screens::Crc32(Bytes("6789"), 4, screens::Crc32(Bytes("12345"), 5)), 0xCBF43926u);
    EXPECT_EQ(screens::Adler32(Bytes("pedia"), 5, screens::Adler32(Bytes("Wiki"), 4)), 0x11E60398u);
}

// Decode returns this partly filled when the framing is broken; the pixels are added last, so they
// are then still empty and the caller's comparison fails too.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Reads exactly what the writer promises: IHDR, one IDAT of stored blocks, IEND.
Decoded Decode(const std::vector<uint8_t>& png) {
    Decoded out;
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_GE(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0);
    std::vector<uint8_t> z;
    std::vector<std::string> types;
    // Twelve bytes are the smallest chunk: length, type and CRC, four bytes each, with no data.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = Big32(png, at);
        EXPECT_LE(at + 12 + length, png.size());
        // EXPECT only records a failure, so this explicit return is what keeps the reads below
        // inside the buffer.
        if (at + 12 + length > png.size())
            return out;
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        types.push_back(type);
        EXPECT_EQ(Big32(png, at + 8 + length), screens::Crc32(&png[at + 4], 4 + length)) << type;
        const uint8_t* data = &png[at + 8];
        if (type == "IHDR") {
            EXPECT_EQ(length, 13u);
            const std::vector<uint8_t> h(data, data + 13);
            out.width = static_cast<int>(Big32(h, 0));
            out.height = static_cast<int>(Big32(h, 4));
            EXPECT_EQ(std::vector<uint8_t>(h.begin() + 8, h.end()),
                      (std::vector<uint8_t>{8, 2, 0, 0, 0}));
        } else if (type == "IDAT") {
            z.insert(z.end(), data, data + length);
        }
        at += 12 + length;
    }
    // Comparing the whole list also catches a repeated, missing or misplaced chunk.
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Two header bytes and the four of the Adler-32 are the least a zlib stream can frame its data
    // with.
    EXPECT_GE(z.size(), 6u);
    if (z.size() < 6)
        return out;
    EXPECT_EQ((z[0] & 0x0F), 8);              // deflate
    // The two header bytes, read as a big-endian number, must be a multiple of 31: 0x7801 is
    // 30721, or 31 times 991.
    EXPECT_EQ(((z[0] << 8) | z[1]) % 31, 0);  // header check bits
    std::vector<uint8_t> raw;
    size_t at = 2;
    bool last = false;
    // Ends at the block flagged final, or when too few bytes remain for another five-byte block
    // header.
    while (!last && at + 5 <= z.size()) {
        last = (z[at] & 1) != 0;
        EXPECT_EQ(z[at] >> 1, 0) << "only stored blocks";
        const unsigned len = z[at + 1] | (z[at + 2] << 8);
        const unsigned nlen = z[at + 3] | (z[at + 4] << 8);
        EXPECT_EQ(len ^ 0xFFFFu, nlen);
        at += 5;
        EXPECT_LE(at + len, z.size());
        if (at + len > z.size())
            return out;
        raw.insert(raw.end(), z.begin() + static_cast<std::ptrdiff_t>(at),
                   z.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    EXPECT_TRUE(last);
    // After the final block exactly the Adler-32 must be left, so trailing bytes are an error as
    // well.
    EXPECT_EQ(at + 4, z.size());
    if (at + 4 != z.size())
        return out;
    EXPECT_EQ(Big32(z, at), screens::Adler32(raw.data(), raw.size()));
    const size_t stride = static_cast<size_t>(out.width) * 3;
    EXPECT_EQ(raw.size(), (stride + 1) * static_cast<size_t>(out.height));
    // Steps over one filter byte and one row at a time: a 7 by 3 image has a stride of 21, so its
    // filter bytes sit at 0, 22 and 44.
    for (size_t row = 0; row * (stride + 1) < raw.size(); ++row) {
        EXPECT_EQ(raw[row * (stride + 1)], 0) << "filter of row " << row;
        const auto begin = raw.begin() + static_cast<std::ptrdiff_t>(row * (stride + 1) + 1);
        out.rgb.insert(out.rgb.end(), begin, begin + static_cast<std::ptrdiff_t>(stride));
    }
    return out;
}

TEST(PngWriter, ImagesOfOneAndOfSeveralStoredBlocksReadBackPixelForPixel) {
    // Rows with their filter bytes: 4 bytes; 65 536, one more than a stored block holds;
    // 120 100 in rows of 1 201; 66.
    const std::pair<int, int> sizes[] = {{1, 1}, {21845, 1}, {400, 100}, {7, 3}};
    for (const auto& [width, height] : sizes) {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        // On its own, i * 7 would repeat every 256 bytes; adding i / 3 stretches the pattern to
        // 384, so displaced data is less likely to look right.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<uint8_t>(i * 7 + i / 3);
        const Decoded back = Decode(screens::EncodePng(width, height, rgb));
        EXPECT_EQ(back.width, width);
        EXPECT_EQ(back.height, height);
        // Compared inside EXPECT_TRUE so that a mismatch prints the image size rather than
        // thousands of bytes.
        EXPECT_TRUE(back.rgb == rgb) << width << "x" << height;
    }
}

// Each case needs a different part of the check. A 2 by 2 image takes 12 bytes, so 11 is one
// short. A width of 0 does match an empty buffer, so only the test on the width refuses it. For -1
// by -1 the unsigned product wraps round to 3, exactly the bytes given, so only the sign tests
// catch it.
TEST(PngWriter, RefusesPixelsThatDoNotMatchTheSize) {
    EXPECT_TRUE(screens::EncodePng(2, 2, std::vector<uint8_t>(11)).empty());
    EXPECT_TRUE(screens::EncodePng(0, 2, {}).empty());
    EXPECT_TRUE(screens::EncodePng(-1, -1, std::vector<uint8_t>(3)).empty());
}

}  // namespace
