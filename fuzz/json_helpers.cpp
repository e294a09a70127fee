// JSON reading (against the library's own reader), conversions, byte searches and value filters
// on arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"

namespace {

// The deepest container nesting inside the value (a scalar is 0).
std::size_t depthOf(const QILJson& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
    ++deepest;
  }
  return deepest;
}

// The reader against the library's own: the same value in the same key order whenever the
// library takes the text and it nests no deeper than the limit; refused otherwise, with the
// depth given as the reason exactly when the library's value nests deeper.
void compareWithTheLibrary(QILByteView input) {
  const QILJsonParseResult parsed = qil_parseJson(input);
  const QILJson reference = QILJson::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (reference.is_discarded()) {
    if (parsed.ok() || !parsed.value.is_null()) __builtin_trap();
    return;
  }
  const bool tooDeep = depthOf(reference) > kQILJsonMaxDepth;
  if (tooDeep) {
    if (parsed.error != "JSON nests deeper than 512 levels" || !parsed.value.is_null()) __builtin_trap();
    return;
  }
  if (!parsed.ok() || parsed.value != reference || parsed.value.dump() != reference.dump()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILByteView input(data, size);

  compareWithTheLibrary(input);

  const QILJson value = qil_jsonObject(input);
  if (!value.is_null()) {
    if (!value.is_structured()) __builtin_trap();
    const auto encoded = qil_jsonData(value);
    if (!encoded) __builtin_trap();
    if (qil_jsonObject(*encoded) != value) __builtin_trap();
    const auto text = qil_jsonPresentation(value);
    if (!text || qil_jsonObject(std::string_view(*text)) != value) __builtin_trap();
    for (const auto& item : value) {
      (void)qilvf_boolValue(item);
      (void)qilvf_integerValue(item);
      (void)qilvf_floatValue(item);
      (void)qilvf_stringfy(item);
      (void)qilvf_safestringfy(item);
      (void)qilvf_safearray(item);
    }
  }

  // The input as a text value.
  const QILJson textValue(std::string(reinterpret_cast<const char*>(data), size));
  (void)qilvf_boolValue(textValue);
  (void)qilvf_integerValue(textValue);
  (void)qilvf_floatValue(textValue);
  (void)qilvf_stringfy(textValue);
  (void)qil_jsonData(QILJson::array({textValue}));

  // Byte searches with two needles cut from the input itself.
  if (size >= 3) {
    const std::size_t a = 1 + data[0] % 8, b = 1 + data[1] % 8;
    if (size > 2 + a + b) {
      const QILByteView start = input.subspan(2, a), end = input.subspan(2 + a, b), hay = input.subspan(2 + a + b);
      if (qil_hasPrefix(hay, start) != qil_hasSuffix(hay, start)) __builtin_trap();
      if (const auto between = qil_dataBetween(hay, start, end)) {
        if (between->data() < hay.data() || between->data() + between->size() > hay.data() + hay.size()) __builtin_trap();
      }
      if (const auto before = qil_subDataToData(hay, end)) {
        if (before->empty() || before->data() != hay.data()) __builtin_trap();
      }
      if (const auto from = qil_subDataFromLength(hay, a)) {
        if (from->size() + a != hay.size()) __builtin_trap();
      }
    }
  }
  return 0;
}
