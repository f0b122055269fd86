/*
 * Turns 8-bit RGB pixels into a PNG in memory and saves it to a file. EncodePng puts a filter byte
 * before each row, frames the rows as a zlib stream of stored blocks, and lets Chunk wrap each
 * part with its length, type and CRC. Refused input yields an empty vector, which WritePng reports
 * as false before it opens the file.
 */
#include "tests/panel/screens/png_writer.h"

#include <array>
#include <cstdio>

namespace screens {

namespace {

// Built on the first call and shared afterwards. Entry n is the CRC remainder of the byte n, which
// lets Crc32 advance by a byte instead of a bit.
const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The length counts the data alone, while the CRC covers type and data but not the length. An
// empty IEND therefore has length 0 and a CRC over its four letters.
void Chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    PutBig32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBig32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

// Inverting on entry and again on exit lets one call's result be passed as the start value for the
// next piece.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
    const auto& table = CrcTable();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// With the default start, the single byte 0x61 makes both sums 98, giving 0x00620062.
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler) {
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb) {
    const size_t stride = static_cast<size_t>(width) * 3;
    if (width <= 0 || height <= 0 || rgb.size() != stride * static_cast<size_t>(height))
        return {};
    // Every row starts with filter type 0 (none).
    std::vector<uint8_t> raw;
    raw.reserve((stride + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = rgb.begin() + static_cast<std::ptrdiff_t>(stride * static_cast<size_t>(y));
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(stride));
    }
    // zlib stream: header (deflate, 32 KiB window, no dictionary), stored blocks, Adler-32.
    std::vector<uint8_t> z{0x78, 0x01};
    constexpr size_t kMaxStored = 65535;
    size_t offset = 0;
    // A raw size of 65536 becomes blocks of 65535 and 1, and only the second carries the final
    // flag. At least one row exists here, so no block is empty.
    do {
        const size_t n = raw.size() - offset < kMaxStored ? raw.size() - offset : kMaxStored;
        const bool last = offset + n == raw.size();
        z.push_back(last ? 1 : 0);
        // Stored blocks give their length low byte first, followed by its complement, unlike the
        // big-endian PNG fields: a length of 1 is written 01 00 FE FF.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                 raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < raw.size());
    // The checksum covers the raw rows with their filter bytes, not the block headers.
    PutBig32(z, Adler32(raw.data(), raw.size()));

    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(header, static_cast<uint32_t>(width));
    PutBig32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    return png;
}

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    const std::vector<uint8_t> png = EncodePng(width, height, rgb);
    if (png.empty())
        return false;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    // The outcome is kept so the file is closed even after a short write; closing flushes buffered
    // data and can itself fail.
    const bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    return std::fclose(out) == 0 && written;
}

}  // namespace screens
