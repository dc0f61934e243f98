#pragma once

// Conversions between value trees and C++ values, for typed calls and handlers:
//
//   Variant ToTree(const T& value);                                  // throws ConversionError
//   T FromTree<T>(const Variant& node, const std::string& path = {}); // throws ConversionError
//
// (FromTree<const T&> gives a T. Both have overloads taking a TreePath, for conversions that
// convert their children; see convert/TreePath.h.)
//
// e.g. FromTree<Item>(params[1], "params[1]") reads the second parameter as an Item, and
// fails with "params[1].count: expected an integer from 0 to 4294967295, got -1".
//
// Types and the nodes they convert to and from (trees built by ToTree hold only the kinds the
// writer and reader use):
//   bool                            a boolean
//   integer types (not bool;        std::uint64_t for values >= 0, std::int64_t for negative
//     char types included)          ones; reading, either kind if the value is in the type's
//                                   range; a double node is not an integer
//   float, double, long double      a double (a long double rounds to one); reading, integer
//                                   nodes convert too
//   enumerations                    their underlying integer
//   std::string                     a WString; the std::string is UTF-8, and bytes that are
//                                   not UTF-8 fail rather than being replaced; reading, an
//                                   unpaired surrogate becomes U+FFFD
//   WString, std::u16string         a WString, unit by unit
//   const char*, char[N]            to a tree only, as std::string
//   std::vector, std::deque         an array
//   std::array<T, N>                an array of exactly N elements
//   std::tuple, std::pair           an array with one element per member, exactly
//   std::map, std::unordered_map    an object; keys std::string (UTF-8) or WString (which
//                                   has no std::hash: an unordered_map needs a hash of yours)
//   std::optional<T>                empty <-> null; an absent node reads as empty too
//   std::nullptr_t                  null
//   Variant                         the node itself, shared, whatever it holds
//   structs (QUILLMARSHAL_STRUCT)   an object, member by member; see convert/Structs.h
//   your own types                  specialise quillmarshal::Converter; see convert/Converter.h
//
// An absent node (an empty handle, e.g. a missing member or parameter) converts only to a
// std::optional (and to Variant, as itself); for any other type it fails with
// "expected ..., got nothing".
//
// Errors: ConversionError names the node, from the root text the caller passes through
// elements ([i]) and members (.name), and the problem, always "expected <what>, got <what>":
//   expected a boolean | an integer | an unsigned integer | a number | a string | an array |
//            an object | null
//   got      nothing | null | a boolean | an integer | a number | a string | an array |
//            an object | a value of an unknown kind
//   expected an integer from 0 to 255, got 300          (an integer out of the type's range)
//   expected an integer, got 2.5                        (a double for an integer type)
//   expected a number from -3.4028235e+38 to 3.4028235e+38, got 1e+300
//   expected an array of 3 elements, got an array of 2
//   expected UTF-8 text, got bytes that are not UTF-8
//   expected member names in UTF-8, got bytes that are not UTF-8
// ToTree fails only with the last two (and with the errors of your own conversions).
//
// Threads: pure functions of their arguments; any thread, as long as no thread changes the
// tree or value being converted. Allocation failure raises std::bad_alloc.

#include <quillmarshal/convert/ConversionError.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/Maps.h>
#include <quillmarshal/convert/Optional.h>
#include <quillmarshal/convert/Scalars.h>
#include <quillmarshal/convert/Sequences.h>
#include <quillmarshal/convert/Strings.h>
#include <quillmarshal/convert/Structs.h>
#include <quillmarshal/convert/TreePath.h>
