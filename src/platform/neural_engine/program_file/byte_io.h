// Little-endian writing and bounds-checked reading of the program file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine {

// Appends fixed-size values by copying their bytes; the file grows in one vector, which bytes()
// exposes so fields can be patched later.
class ByteWriter {
 public:
  template <class T>
  void put(T v) {
    size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &v, sizeof(T));
  }
  void put_string(const std::string& s) {
    // A string is a u32 length followed by its bytes, with no terminator or padding; get_string
    // reads the same layout.
    put(uint32_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // Pads with zero bytes to the next multiple of `to`: at size 13, align(8) grows the vector to
  // 16; an aligned size is left alone.
  void align(size_t to) { bytes_.resize((bytes_.size() + to - 1) / to * to); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size, std::string what) : data_(data), size_(size), what_(std::move(what)) {}
  template <class T>
  T get() {
    // Written as a remaining-bytes test: pos_ never exceeds size_, so the subtraction cannot wrap.
    if (size_ - pos_ < sizeof(T)) fail("ends early");
    T v;
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string get_string(size_t limit) {
    uint32_t n = get<uint32_t>();
    if (n > limit || size_ - pos_ < n) fail("has a bad string length");
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  // A count of records that each take at least `record_bytes`, so a corrupt
  // count cannot make the reader allocate more than the data could hold.
  uint32_t get_count(size_t record_bytes, const char* what) {
    uint32_t n = get<uint32_t>();
    if (uint64_t(n) * record_bytes > size_ - pos_) fail(std::string("has an impossible ") + what + " count");
    return n;
  }
  void align(size_t to) {
    size_t next = (pos_ + to - 1) / to * to;
    if (next > size_) fail("ends early");
    pos_ = next;
  }
  [[noreturn]] void fail(const std::string& message) const {
    throw ProgramFileError(what_ + " " + message + " (at byte " + std::to_string(pos_) + ")");
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string what_;
};

// Unlike ByteWriter, these neither grow nor check the vector; the caller must ensure that at +
// sizeof(T) fits.
template <class T>
inline void poke(std::vector<uint8_t>& bytes, size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}
template <class T>
inline T peek(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

}  // namespace vorn::neural_engine
