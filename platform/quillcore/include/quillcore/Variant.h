#pragma once

#include <quillcore/WString.h>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <deque>
#include <functional>
#include <map>

namespace quillcore {

/// Handle of one node of a value tree; copying it shares the node. An empty handle means
/// "absent", a handle to an empty boost::any is a JSON null.
typedef boost::shared_ptr<boost::any> Variant;

/// A JSON object: members ordered by key, unit by unit.
typedef std::map<WString, Variant, std::less<WString>> Object;

/// A JSON array, elements in text order.
typedef std::deque<Variant> Array;

}  // namespace quillcore
