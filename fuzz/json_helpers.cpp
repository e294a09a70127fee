// JSON conversions, byte searches and value filters on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"

// One input drives three stages: JSON round trips, value filters, byte searches. A broken
// expectation traps, which the fuzzer reports as a crash; filter results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILByteView input(data, size);

  const QILJson value = qil_jsonObject(input);
  if (!value.is_null()) {
    // A bare scalar such as 12 has to come back as null.
    if (!value.is_structured()) __builtin_trap();
    const auto encoded = qil_jsonData(value);
    if (!encoded) __builtin_trap();
    // Compares parsed values, not bytes, because the input's spacing need not survive encoding.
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
    // Leading bytes 9 and 16 give a = 2 and b = 1, so start is bytes 2 to 3, end is byte 4 and hay
    // the rest.
    const std::size_t a = 1 + data[0] % 8, b = 1 + data[1] % 8;
    if (size > 2 + a + b) {
      const QILByteView start = input.subspan(2, a), end = input.subspan(2 + a, b), hay = input.subspan(2 + a + b);
      if (qil_hasPrefix(hay, start) != qil_hasSuffix(hay, start)) __builtin_trap();
      if (const auto between = qil_dataBetween(hay, start, end)) {
        if (between->data() < hay.data() || between->data() + between->size() > hay.data() + hay.size()) __builtin_trap();
      }
      if (const auto before = qil_subDataToData(hay, end)) {
        // A match at the very start of hay must give none, not an empty view.
        if (before->empty() || before->data() != hay.data()) __builtin_trap();
      }
      if (const auto from = qil_subDataFromLength(hay, a)) {
        // With a = 3, 10 bytes of hay must leave 7; hay shorter than a must give none.
        if (from->size() + a != hay.size()) __builtin_trap();
      }
    }
  }
  return 0;
}
