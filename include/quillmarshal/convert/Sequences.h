#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/TreePath.h>

#include <array>
#include <cstddef>
#include <deque>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmarshal {

namespace detail {

/// The elements of an array node; throws ConversionError "expected an array, got ..." for any
/// other node, and "expected an array of <size> elements, got an array of <n>" for an array of
/// another length when `size` is given.
QUILLMARSHAL_EXPORT const Array& ArrayElements(const Variant& node, const TreePath& path);
QUILLMARSHAL_EXPORT const Array& ArrayElements(const Variant& node, const TreePath& path,
                                               std::size_t size);

template <typename Sequence>
Variant SequenceToTree(const Sequence& values, const TreePath& path) {
  Array elements;
  std::size_t index = 0;
  for (const auto& value : values) {
    elements.push_back(quillmarshal::ToTree(value, path.Element(index)));
    ++index;
  }
  return MakeNode(std::move(elements));
}

template <typename Sequence>
Sequence SequenceFromTree(const Variant& node, const TreePath& path) {
  const Array& elements = ArrayElements(node, path);
  Sequence values;
  if constexpr (std::is_same<Sequence, std::vector<typename Sequence::value_type,
                                                   typename Sequence::allocator_type>>::value) {
    values.reserve(elements.size());
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    values.push_back(
        quillmarshal::FromTree<typename Sequence::value_type>(elements[i], path.Element(i)));
  }
  return values;
}

template <typename Tuple, std::size_t... I>
Variant TupleToTree(const Tuple& values, const TreePath& path, std::index_sequence<I...>) {
  Array elements;
  (elements.push_back(quillmarshal::ToTree(std::get<I>(values), path.Element(I))), ...);
  return MakeNode(std::move(elements));
}

template <typename Tuple, std::size_t... I>
Tuple TupleFromTree(const Variant& node, const TreePath& path, std::index_sequence<I...>) {
  const Array& elements = ArrayElements(node, path, sizeof...(I));
  // Braces convert the elements in order, so that the first bad one is the one reported.
  return Tuple{
      quillmarshal::FromTree<std::tuple_element_t<I, Tuple>>(elements[I], path.Element(I))...};
}

}  // namespace detail

/// std::vector and std::deque: an array node, element by element.
template <typename T, typename Allocator>
struct Converter<std::vector<T, Allocator>> {
  static Variant ToTree(const std::vector<T, Allocator>& values, const TreePath& path) {
    return detail::SequenceToTree(values, path);
  }
  static std::vector<T, Allocator> FromTree(const Variant& node, const TreePath& path) {
    return detail::SequenceFromTree<std::vector<T, Allocator>>(node, path);
  }
};

template <typename T, typename Allocator>
struct Converter<std::deque<T, Allocator>> {
  static Variant ToTree(const std::deque<T, Allocator>& values, const TreePath& path) {
    return detail::SequenceToTree(values, path);
  }
  static std::deque<T, Allocator> FromTree(const Variant& node, const TreePath& path) {
    return detail::SequenceFromTree<std::deque<T, Allocator>>(node, path);
  }
};

/// std::array<T, N>: an array node of exactly N elements.
template <typename T, std::size_t N>
struct Converter<std::array<T, N>> {
  static Variant ToTree(const std::array<T, N>& values, const TreePath& path) {
    return detail::SequenceToTree(values, path);
  }
  static std::array<T, N> FromTree(const Variant& node, const TreePath& path) {
    const Array& elements = detail::ArrayElements(node, path, N);
    std::array<T, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      values[i] = quillmarshal::FromTree<T>(elements[i], path.Element(i));
    }
    return values;
  }
};

/// std::tuple and std::pair: an array node with one element per member, of exactly that length.
template <typename... T>
struct Converter<std::tuple<T...>> {
  static Variant ToTree(const std::tuple<T...>& values, const TreePath& path) {
    return detail::TupleToTree(values, path, std::index_sequence_for<T...>());
  }
  static std::tuple<T...> FromTree(const Variant& node, const TreePath& path) {
    return detail::TupleFromTree<std::tuple<T...>>(node, path, std::index_sequence_for<T...>());
  }
};

template <typename First, typename Second>
struct Converter<std::pair<First, Second>> {
  static Variant ToTree(const std::pair<First, Second>& values, const TreePath& path) {
    return detail::TupleToTree(values, path, std::index_sequence<0, 1>());
  }
  static std::pair<First, Second> FromTree(const Variant& node, const TreePath& path) {
    return detail::TupleFromTree<std::pair<First, Second>>(node, path, std::index_sequence<0, 1>());
  }
};

}  // namespace quillmarshal
