// ParseJSON on arbitrary UTF-16 text: the input's bytes taken as UTF-16LE units (a trailing
// odd byte is dropped; zero units are kept, the reader works on ranges).
//
// Checks: the three position types give the same tree; a text that reads as an object writes
// back as text that reads again as an object and then writes the same text (the written form
// is a fixed point after one round).

#include "JSONReader.h"

#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace {

using quillfuzz::Require;
using quillmarshal::Object;
using quillmarshal::ParseJSON;
using quillmarshal::Variant;
using quillmarshal::WString;

bool IsObject(const Variant& node) { return node && node->type() == typeid(Object); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WString text;
  text.reserve(size / 2);
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    text.push_back(static_cast<char16_t>(data[at] | (data[at + 1] << 8)));
  }
  const WString& constText = text;

  const Variant parsed = ParseJSON(text.begin(), text.end());
  const Variant parsedConst = ParseJSON(constText.begin(), constText.end());
  const Variant parsedUnits = ParseJSON(constText.data(), constText.data() + constText.size());
  Require(parsed && parsedConst && parsedUnits, "ParseJSON returned an empty handle");
  Require(IsObject(parsed) == IsObject(parsedConst) && IsObject(parsed) == IsObject(parsedUnits),
          "the position types disagree on whether the text is an object");
  if (!IsObject(parsed)) {
    Require(parsed->empty(), "a rejected text gave a value other than the empty node");
    return 0;
  }

  const WString written = quillcore::GetJSONString(parsed);
  Require(quillcore::GetJSONString(parsedConst) == written &&
              quillcore::GetJSONString(parsedUnits) == written,
          "the position types read different trees");
  const Variant reread = ParseJSON(written.cbegin(), written.cend());
  Require(IsObject(reread), "the written form of a parsed object does not read back");
  Require(quillcore::GetJSONString(reread) == written,
          "the written form of a parsed object changes when read and written again");
  return 0;
}
