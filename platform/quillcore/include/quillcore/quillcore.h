#pragma once

#include <quillcore/ClientName.h>
#include <quillcore/Contract.h>
#include <quillcore/DebugDatabase.h>
#include <quillcore/Export.h>
#include <quillcore/FileSupport.h>
#include <quillcore/Guid.h>
#include <quillcore/Serialization.h>
#include <quillcore/SmallBlockAllocator.h>
#include <quillcore/StringStreams.h>
#include <quillcore/Threads.h>
#include <quillcore/Trace.h>
#include <quillcore/Variant.h>
#include <quillcore/WString.h>
