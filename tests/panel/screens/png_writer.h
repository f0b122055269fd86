// A minimal PNG writer for screenshots: 8-bit RGB, no filtering, the image data in stored
// (uncompressed) deflate blocks. Files are larger than compressed ones but need no library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace screens {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler = 1);

// `rgb` holds height rows of width * 3 bytes, top row first.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb);
bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace screens
