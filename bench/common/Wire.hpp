#pragma once
// The few pieces of the Protobuf wire format the load generator needs, written
// by hand: the hub client encodes and decodes millions of small messages per
// second beside the server on the same cores, and walking the bytes without
// building message objects keeps its share of the CPU small.
#include <cstdint>
#include <string>
#include <string_view>

namespace hubclient::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

size_t VarintSize(uint64_t value);
void PutVarint(std::string& out, uint64_t value);
void PutTag(std::string& out, uint32_t field, WireType type);
// Proto3 leaves fields at their default out; these do the same.
void PutUint(std::string& out, uint32_t field, uint64_t value);
void PutBytes(std::string& out, uint32_t field, std::string_view bytes);
// Bytes a PutBytes of this length adds (0 for an empty field).
size_t BytesFieldSize(uint32_t field, size_t length);

// Consumes one varint from the front of data; false when it is cut or too long.
bool ReadVarint(std::string_view& data, uint64_t& value);

struct Field {
    uint32_t number = 0;
    WireType type = kVarint;
    uint64_t varint = 0;     // kVarint
    std::string_view bytes;  // kBytes: the payload (a string, bytes or a nested message)
};

// Walks the fields of one encoded message:
//   FieldReader r(body); Field f; while (r.Next(f)) {...}; if (!r.ok()) error
class FieldReader {
  public:
    explicit FieldReader(std::string_view data) : data_(data) {}
    bool Next(Field& field);
    bool ok() const { return ok_; }

  private:
    std::string_view data_;
    bool ok_ = true;
};

}  // namespace hubclient::wire
