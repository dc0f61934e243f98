#pragma once

/// Marks what the core exports from its shared library, which hides everything else.
#define QUILLCORE_EXPORT __attribute__((visibility("default")))
