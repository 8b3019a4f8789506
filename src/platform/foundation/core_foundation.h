// A small CoreFoundation stand-in: reference-counted strings, numbers, arrays
// and dictionaries with string keys, created by one shared object and read or
// released by another (the counter library hands its samples to libvorn).
//
// Objects cross module boundaries, so every object carries its own destructor
// (a virtual one): whoever drops the last reference frees it with the code of
// the module that made it. Create and copy functions return an object the
// caller owns (one reference); get functions return a borrowed one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::cf {

enum class Kind : uint32_t { string, number, array, dictionary, opaque };

class Object {
 public:
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
  mutable std::atomic<int64_t> references{1};
};

class String final : public Object {
 public:
  explicit String(std::string text) : text(std::move(text)) {}
  Kind kind() const override { return Kind::string; }
  const std::string text;
};

class Number final : public Object {
 public:
  explicit Number(int64_t value) : value(value) {}
  Kind kind() const override { return Kind::number; }
  const int64_t value;
};

// Holds one reference to each item.
class Array final : public Object {
 public:
  ~Array() override;
  Kind kind() const override { return Kind::array; }
  std::vector<const Object*> items;
};

// Holds one reference to each value; keys are unique.
class Dictionary final : public Object {
 public:
  ~Dictionary() override;
  Kind kind() const override { return Kind::dictionary; }
  std::vector<std::pair<std::string, const Object*>> entries;
};

// Anything else one module hands out and takes back (a subscription, say):
// the other side only retains and releases it.
class Opaque : public Object {
 public:
  Kind kind() const override { return Kind::opaque; }
};

using TypeRef = const Object*;
using StringRef = const String*;
using ArrayRef = const Array*;
using DictionaryRef = const Dictionary*;
using MutableDictionaryRef = Dictionary*;

// CFRetain and CFRelease; both accept null.
TypeRef retain(TypeRef object);
void release(TypeRef object);

// Owning pointers that release on destruction.
struct Releaser {
  void operator()(TypeRef object) const { release(object); }
};
template <class T>
using Owned = std::unique_ptr<const T, Releaser>;
using OwnedMutableDictionary = std::unique_ptr<Dictionary, Releaser>;

StringRef string_create(const std::string& text);
// The text cut to at most max_bytes bytes; empty for null or another kind.
std::string string_text(TypeRef string, size_t max_bytes = SIZE_MAX);

const Number* number_create(int64_t value);
// The value of a number; `fallback` for null or another kind.
int64_t number_value(TypeRef number, int64_t fallback = 0);

// Takes one new reference to each item.
ArrayRef array_create(const std::vector<TypeRef>& items);
// Zero and null for null or another kind, or an index out of range.
size_t array_count(TypeRef array);
TypeRef array_value(TypeRef array, size_t index);

MutableDictionaryRef dictionary_create_mutable();
// A mutable dictionary with the same entries (values retained); null for null
// or another kind.
MutableDictionaryRef dictionary_mutable_copy(TypeRef dictionary);
// Retains the value and releases the one it replaces.
void dictionary_set(MutableDictionaryRef dictionary, const std::string& key, TypeRef value);
// The value under `key`, or null (also for null or another kind).
TypeRef dictionary_value(TypeRef dictionary, const std::string& key);

// The object as a given kind, or null.
StringRef as_string(TypeRef object);
ArrayRef as_array(TypeRef object);
DictionaryRef as_dictionary(TypeRef object);

}  // namespace vorn::cf
