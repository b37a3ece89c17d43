// The record layout the whole-path targets share: a control byte, a 2-byte
// big-endian length and that many bytes; the last record takes what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads the record at *at into control and bytes and moves *at past it;
// false when fewer than 3 bytes are left.
inline bool FuzzNextRecord(const uint8_t *data, size_t size, size_t *at, uint8_t *control,
                           std::vector<unsigned char> *bytes)
{
    if (size - *at < 3) {
        return false;
    }
    *control = data[*at];
    size_t length = (size_t(data[*at + 1]) << 8) | data[*at + 2];
    *at += 3;
    if (length > size - *at) {
        length = size - *at;
    }
    bytes->assign(data + *at, data + *at + length);
    *at += length;
    return true;
}
