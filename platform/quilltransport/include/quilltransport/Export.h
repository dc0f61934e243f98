#pragma once

/// Marks what the transport exports from its shared library, which hides everything else.
#define QUILLTRANSPORT_EXPORT __attribute__((visibility("default")))
