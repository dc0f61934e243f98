// The JSON reader and writer against RapidJSON and nlohmann::json.
//
// Cases: Parse/<document>/<implementation> and Write/<document>/<implementation> over the
// documents canada, citm_catalog and twitter (read from the bench-data directory) and
// rpc_message (below). Implementations:
//   quillmarshal     ParseJSON of the UTF-16 text into a value tree; GetJSONString of it
//   rapidjson_utf16  RapidJSON's GenericDocument over the same UTF-16 text; its Writer
//   nlohmann         nlohmann::json::parse of the UTF-8 text; dump()
// Each case reports items per second (documents or messages) and bytes per second of the
// document's UTF-8 size, the same figure for every implementation whatever the width of the
// text it reads, so that the rates compare like with like. Parse cases also report the
// memory that one parsed tree holds (TreeBytes, TreeBlocks) and the allocations that one
// parse makes (Allocs), counted by the operator new below; RapidJSON allocates with malloc
// in large pools and is not counted; quillmarshal's reader carves the reference counts of its
// nodes from blocks of its own, counted once per block. After the run a table gives each
// implementation's rate as a ratio of nlohmann's in the same run, and beside each parse ratio
// the Allocs of both.
//
// The documents are found in QUILL_BENCH_DATA_DIR (the CMake cache variable
// QUILLMARSHAL_BENCH_DATA_DIR), else in the directory named by the environment variable
// QUILL_BENCH_DATA; without either their cases are skipped.

#include "ConsoleFormat.h"
#include "JSONReader.h"

#include <quillcore/Serialization.h>
#include <quillcore/WString.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Allocation counting. Counting is on only while a single parse is measured, outside the
// timed loops, so that the timed code pays one relaxed load per allocation.
namespace {

std::atomic<bool> sCounting{false};
std::size_t sAllocations = 0;  // written only while counting, on the measuring thread
long long sLiveBytes = 0;
long long sLiveBlocks = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (sCounting.load(std::memory_order_relaxed)) {
    ++sAllocations;
    ++sLiveBlocks;
    sLiveBytes += static_cast<long long>(malloc_usable_size(block));
  }
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  if (sCounting.load(std::memory_order_relaxed)) {
    --sLiveBlocks;
    sLiveBytes -= static_cast<long long>(malloc_usable_size(block));
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }

namespace {

using quillmarshal::Variant;
using quillmarshal::WString;

typedef rapidjson::UTF16<char16_t> RapidUTF16;
typedef rapidjson::GenericDocument<RapidUTF16> RapidDocument;
typedef rapidjson::GenericStringBuffer<RapidUTF16> RapidBuffer;
typedef rapidjson::Writer<RapidBuffer, RapidUTF16, RapidUTF16> RapidWriter;

const char kRPCMessage[] =
    R"({"id":12345,"method":"add","params":[1,2.5,"text with \"quotes\"",{"k":[true,false,null]}]})";

const char* const kDocumentFiles[] = {"canada", "citm_catalog", "twitter"};

struct Document {
  std::string mName;
  std::string mUTF8;
  WString mUTF16;
};

// What one measured call left allocated and how many allocations it made.
struct AllocationCount {
  long long mLiveBytes = 0;
  long long mLiveBlocks = 0;
  std::size_t mAllocations = 0;
};

// Runs `build` once with counting on and keeps its result alive until the count is taken.
template <typename Build>
AllocationCount CountAllocations(Build build) {
  sAllocations = 0;
  sLiveBytes = 0;
  sLiveBlocks = 0;
  sCounting.store(true);
  AllocationCount count;
  {
    auto result = build();
    count.mLiveBytes = sLiveBytes;
    count.mLiveBlocks = sLiveBlocks;
    count.mAllocations = sAllocations;
    sCounting.store(false);
  }
  return count;
}

void ReportTree(benchmark::State& state, const AllocationCount& count) {
  state.counters["TreeBytes"] =
      benchmark::Counter(static_cast<double>(count.mLiveBytes), benchmark::Counter::kDefaults,
                         benchmark::Counter::OneK::kIs1024);
  state.counters["TreeBlocks"] = static_cast<double>(count.mLiveBlocks);
  state.counters["Allocs"] = static_cast<double>(count.mAllocations);
}

void ReportRates(benchmark::State& state, const Document& document) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.mUTF8.size()));
}

Variant QuillParse(const Document& document) {
  return quillmarshal::ParseJSON(document.mUTF16.cbegin(), document.mUTF16.cend());
}

bool IsEmptyResult(const Variant& tree) { return !tree || tree->empty(); }

void ParseQuill(benchmark::State& state, const Document& document) {
  if (IsEmptyResult(QuillParse(document))) {  // also builds this thread's rules
    state.SkipWithError("quillmarshal rejects the document");
    return;
  }
  ReportTree(state, CountAllocations([&] { return QuillParse(document); }));
  for (auto _ : state) {
    Variant tree = QuillParse(document);
    benchmark::DoNotOptimize(tree);
  }
  ReportRates(state, document);
}

void ParseRapid(benchmark::State& state, const Document& document) {
  for (auto _ : state) {
    RapidDocument tree;
    tree.Parse(document.mUTF16.c_str());  // zero-terminated: RapidJSON's in-memory path
    if (tree.HasParseError()) {
      state.SkipWithError("RapidJSON rejects the document");
      break;
    }
    benchmark::DoNotOptimize(tree);
  }
  ReportRates(state, document);
}

void ParseNlohmann(benchmark::State& state, const Document& document) {
  ReportTree(state, CountAllocations([&] { return nlohmann::json::parse(document.mUTF8); }));
  for (auto _ : state) {
    nlohmann::json tree = nlohmann::json::parse(document.mUTF8);
    benchmark::DoNotOptimize(tree);
  }
  ReportRates(state, document);
}

void WriteQuill(benchmark::State& state, const Document& document) {
  const Variant tree = QuillParse(document);
  if (IsEmptyResult(tree)) {
    state.SkipWithError("quillmarshal rejects the document");
    return;
  }
  for (auto _ : state) {
    WString text = quillcore::GetJSONString(tree);
    benchmark::DoNotOptimize(text);
  }
  ReportRates(state, document);
}

void WriteRapid(benchmark::State& state, const Document& document) {
  RapidDocument tree;
  tree.Parse(document.mUTF16.c_str());  // zero-terminated: RapidJSON's in-memory path
  if (tree.HasParseError()) {
    state.SkipWithError("RapidJSON rejects the document");
    return;
  }
  for (auto _ : state) {
    RapidBuffer buffer;
    RapidWriter writer(buffer);
    tree.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  ReportRates(state, document);
}

void WriteNlohmann(benchmark::State& state, const Document& document) {
  const nlohmann::json tree = nlohmann::json::parse(document.mUTF8);
  for (auto _ : state) {
    std::string text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  ReportRates(state, document);
}

// The directory of the bench documents, or empty when there is none.
std::string DataDirectory() {
  std::ifstream probe(std::string(QUILL_BENCH_DATA_DIR) + "/" + kDocumentFiles[0] + ".json");
  if (probe) return QUILL_BENCH_DATA_DIR;
  const char* fromEnvironment = std::getenv("QUILL_BENCH_DATA");  // NOLINT(concurrency-mt-unsafe)
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

bool AddDocument(std::deque<Document>& documents, const std::string& name, std::string utf8) {
  Document document;
  document.mName = name;
  document.mUTF8 = std::move(utf8);
  if (!quillcore::UTF8to16(document.mUTF8, document.mUTF16)) {
    std::cerr << "bench_json: skipping " << name << ": not well-formed UTF-8\n";
    return false;
  }
  documents.push_back(std::move(document));
  return true;
}

void LoadDocuments(std::deque<Document>& documents) {
  AddDocument(documents, "rpc_message", kRPCMessage);
  const std::string directory = DataDirectory();
  for (const char* name : kDocumentFiles) {
    const std::string path = directory + "/" + name + ".json";
    std::ifstream file(path, std::ios::binary);
    if (directory.empty() || !file) {
      std::cerr << "bench_json: skipping the cases of " << name << ": ";
      if (directory.empty()) {
        std::cerr << "no documents in " << QUILL_BENCH_DATA_DIR
                  << " and QUILL_BENCH_DATA is not set";
      } else {
        std::cerr << "cannot read " << path << ": " << std::generic_category().message(errno);
      }
      std::cerr << "\n";
      continue;
    }
    std::ostringstream text;
    text << file.rdbuf();
    AddDocument(documents, name, text.str());
  }
}

// The console output, followed by every implementation's rate as a ratio of nlohmann's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!quillbench::CountsForSummary(run)) continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) mRates[run.run_name.str()] = items->second.value;
      const auto allocations = run.counters.find("Allocs");
      if (allocations != run.counters.end()) {
        mAllocations[run.run_name.str()] = allocations->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    bool header = false;
    for (const auto& [name, rate] : mRates) {
      const std::string::size_type split = name.rfind('/');
      const std::string group = name.substr(0, split);
      const std::string implementation = name.substr(split + 1);
      const auto peer = mRates.find(group + "/nlohmann");
      if (implementation == "nlohmann" || peer == mRates.end() || peer->second <= 0) continue;
      if (!header) {
        out << "\nRate as a ratio of nlohmann's in this run (Parse: allocations of one parse, "
               "ours and nlohmann's):\n";
        header = true;
      }
      char line[160];
      std::snprintf(line, sizeof line, "  %-28s %-16s %6.2fx", group.c_str(),
                    implementation.c_str(), rate / peer->second);
      out << line;
      const auto allocations = mAllocations.find(name);
      const auto peerAllocations = mAllocations.find(group + "/nlohmann");
      if (allocations != mAllocations.end() && peerAllocations != mAllocations.end()) {
        std::snprintf(line, sizeof line, "   Allocs %9.0f  nlohmann %9.0f", allocations->second,
                      peerAllocations->second);
        out << line;
      }
      out << "\n";
    }
  }

 private:
  std::map<std::string, double> mRates;        // case name -> items per second
  std::map<std::string, double> mAllocations;  // case name -> allocations of one parse
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv: look for the format before it does.
  const bool otherFormat = quillbench::OtherFormatRequested(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::deque<Document> documents;  // a deque keeps the registered references valid
  LoadDocuments(documents);
  typedef void (*Case)(benchmark::State&, const Document&);
  const std::pair<const char*, Case> parsers[] = {
      {"quillmarshal", ParseQuill}, {"rapidjson_utf16", ParseRapid}, {"nlohmann", ParseNlohmann}};
  const std::pair<const char*, Case> writers[] = {
      {"quillmarshal", WriteQuill}, {"rapidjson_utf16", WriteRapid}, {"nlohmann", WriteNlohmann}};
  for (const Document& document : documents) {
    for (const auto& [implementation, run] : parsers) {
      const std::string name = "Parse/" + document.mName + "/" + implementation;
      benchmark::RegisterBenchmark(name.c_str(), run, std::cref(document));
    }
  }
  for (const Document& document : documents) {
    for (const auto& [implementation, run] : writers) {
      const std::string name = "Write/" + document.mName + "/" + implementation;
      benchmark::RegisterBenchmark(name.c_str(), run, std::cref(document));
    }
  }

  if (otherFormat) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    RatioReporter reporter(isatty(STDOUT_FILENO) != 0 ? RatioReporter::OO_ColorTabular
                                                      : RatioReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  return 0;
}
