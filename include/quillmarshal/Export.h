#pragma once

/// Marks the library's exported classes; everything else in the shared library is hidden.
#define QUILLMARSHAL_EXPORT __attribute__((visibility("default")))
