// SPDX-License-Identifier: GPL-2.0-or-later
// The firmware image: an Intel HEX file loaded into a copy of the 16-bit
// address space, with a map of the 64-byte pages that hold data.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int page_size = 64;
constexpr int page_count = 512;  // pages 0 to 511 cover byte addresses 0x0000 to 0x7FFF
constexpr int version_record_address = 0x1DF8;

/// The image of the HEX file named on the command line: filled once by
/// load_hex_file, then only read. The console owns it and hands it to the
/// device check and the update.
struct firmware_image {
    /// One entry per byte address; the file's data byte, 0 where it gives none.
    std::uint16_t hex_image[65536] = {};
    /// 1 for each page that holds at least one data byte of the file.
    unsigned char page_used[page_count] = {};
    /// Version and hardware model from the loaded image at 0x1DF8 to 0x1DFE
    /// (bytes 0, 2, 4 and 6), whichever records gave them; 0 and 0 when the
    /// file gives no byte for 0x1DF8.
    int new_version = 0;
    int new_model = 0;
};

/// Loads the file's text (named `name` in messages) into `image`. Every
/// faulty record is reported with its line; returns false when the file must
/// be refused, after one summary line. The image is cleared first.
bool load_hex_text(firmware_image& image, const char* name, const char* text, std::size_t size);

/// Loads the file at `path` into `image`, any file that can be read (a FIFO
/// too). False, after its message, for a file that cannot be read, is over
/// 16 MiB or is refused: the program must not go on with it.
bool load_hex_file(firmware_image& image, const char* path);
