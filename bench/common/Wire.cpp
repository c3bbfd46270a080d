/*
 * Encodes and decodes the Protobuf wire format at the level of single fields. The Put functions
 * append to a string, and the size functions predict what they add so that a length can be written
 * first. FieldReader goes the other way, consuming its view field by field, and stops for good at
 * the first malformed one.
 */
#include "bench/common/Wire.hpp"

namespace hubclient::wire {

size_t VarintSize(uint64_t value) {
    // Starts at 1 because even zero takes a byte. 127 fits in one byte and 128 needs two.
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

void PutVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        // Seven bits go out at a time, lowest first, with the high bit meaning that more follow:
        // 300 becomes AC 02.
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void PutTag(std::string& out, uint32_t field, WireType type) {
    // Field 5 with type kBytes gives 5 * 8 + 2 = 42, a single byte.
    PutVarint(out, (uint64_t{field} << 3) | type);
}

void PutUint(std::string& out, uint32_t field, uint64_t value) {
    if (value == 0) return;
    PutTag(out, field, kVarint);
    PutVarint(out, value);
}

void PutBytes(std::string& out, uint32_t field, std::string_view bytes) {
    if (bytes.empty()) return;
    PutTag(out, field, kBytes);
    PutVarint(out, bytes.size());
    out.append(bytes);
}

size_t BytesFieldSize(uint32_t field, size_t length) {
    if (length == 0) return 0;
    return VarintSize((uint64_t{field} << 3) | kBytes) + VarintSize(length) + length;
}

bool ReadVarint(std::string_view& data, uint64_t& value) {
    value = 0;
    // Ten groups of seven bits cover 64 bits, so a longer run is refused. On failure data is not
    // advanced.
    for (size_t i = 0; i < data.size() && i < 10; ++i) {
        const auto byte = static_cast<uint8_t>(data[i]);
        value |= uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            data.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

bool FieldReader::Next(Field& field) {
    if (!ok_ || data_.empty()) return false;
    uint64_t tag = 0;
    if (!ReadVarint(data_, tag)) return ok_ = false;
    field.number = static_cast<uint32_t>(tag >> 3);
    field.type = static_cast<WireType>(tag & 7);
    switch (field.type) {
        case kVarint:
            if (!ReadVarint(data_, field.varint)) return ok_ = false;
            return true;
        case kBytes: {
            uint64_t length = 0;
            // The length is compared with what is left before it is used to cut the view.
            if (!ReadVarint(data_, length) || length > data_.size()) return ok_ = false;
            field.bytes = data_.substr(0, length);
            data_.remove_prefix(length);
            return true;
        }
        case kFixed64:
        case kFixed32: {
            // Fixed-width values are stepped over without being stored.
            const size_t width = field.type == kFixed64 ? 8 : 4;
            if (data_.size() < width) return ok_ = false;
            data_.remove_prefix(width);
            return true;
        }
    }
    return ok_ = false;  // groups and unknown wire types never occur in this protocol
}

}  // namespace hubclient::wire
