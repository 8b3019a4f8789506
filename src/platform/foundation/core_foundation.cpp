/*
 * Implements reference-counted CoreFoundation-like objects. retain and release adjust each
 * object's atomic count, and the release that takes it from 1 to 0 deletes the object through its
 * virtual destructor. The Array and Dictionary destructors release every held item, so freeing a
 * container drops its children. The create and copy functions return objects with one reference
 * and retain what they store. The as_* casts check kind() first, so the getters return empty,
 * zero, null or the fallback instead of misreading an object.
 */
#include "platform/foundation/core_foundation.h"

namespace vorn::cf {

Array::~Array() {
  for (TypeRef item : items) release(item);
}

Dictionary::~Dictionary() {
  for (auto& entry : entries) release(entry.second);
}

TypeRef retain(TypeRef object) {
  // Relaxed ordering is enough here, because the caller already holds a reference that keeps the
  // object alive.
  if (object) object->references.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void release(TypeRef object) {
  // fetch_sub returns the previous count, so 1 means this call dropped the last reference. acq_rel
  // makes the other holders' writes visible before the delete.
  if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

StringRef string_create(const std::string& text) { return new String(text); }

std::string string_text(TypeRef string, size_t max_bytes) {
  StringRef s = as_string(string);
  if (!s) return {};
  return s->text.substr(0, max_bytes);
}

const Number* number_create(int64_t value) { return new Number(value); }

int64_t number_value(TypeRef number, int64_t fallback) {
  return number && number->kind() == Kind::number ? static_cast<const Number*>(number)->value : fallback;
}

ArrayRef array_create(const std::vector<TypeRef>& items) {
  auto* array = new Array;
  array->items.reserve(items.size());
  for (TypeRef item : items) array->items.push_back(retain(item));
  return array;
}

size_t array_count(TypeRef array) {
  ArrayRef a = as_array(array);
  return a ? a->items.size() : 0;
}

TypeRef array_value(TypeRef array, size_t index) {
  ArrayRef a = as_array(array);
  return a && index < a->items.size() ? a->items[index] : nullptr;
}

MutableDictionaryRef dictionary_create_mutable() { return new Dictionary; }

MutableDictionaryRef dictionary_mutable_copy(TypeRef dictionary) {
  DictionaryRef d = as_dictionary(dictionary);
  if (!d) return nullptr;
  auto* copy = new Dictionary;
  copy->entries.reserve(d->entries.size());
  for (const auto& [key, value] : d->entries) copy->entries.emplace_back(key, retain(value));
  return copy;
}

void dictionary_set(MutableDictionaryRef dictionary, const std::string& key, TypeRef value) {
  if (!dictionary) return;
  // The new value is retained before the old one is released. Setting a key to the value it
  // already holds, when the dictionary's reference is the only one, therefore cannot free it
  // partway through.
  retain(value);
  for (auto& entry : dictionary->entries) {
    if (entry.first == key) {
      release(entry.second);
      entry.second = value;
      return;
    }
  }
  // The linear search above keeps keys unique, and new keys are appended in insertion order.
  dictionary->entries.emplace_back(key, value);
}

TypeRef dictionary_value(TypeRef dictionary, const std::string& key) {
  DictionaryRef d = as_dictionary(dictionary);
  if (!d) return nullptr;
  for (const auto& entry : d->entries) {
    if (entry.first == key) return entry.second;
  }
  return nullptr;
}

StringRef as_string(TypeRef object) {
  return object && object->kind() == Kind::string ? static_cast<StringRef>(object) : nullptr;
}

ArrayRef as_array(TypeRef object) {
  return object && object->kind() == Kind::array ? static_cast<ArrayRef>(object) : nullptr;
}

DictionaryRef as_dictionary(TypeRef object) {
  return object && object->kind() == Kind::dictionary ? static_cast<DictionaryRef>(object) : nullptr;
}

}  // namespace vorn::cf
