// The list of engines built into bench_engine.
#include "bench/engine/backend.h"

namespace bench {

namespace {
// Ends with nullptr, so callers walk it until that entry; "native" is listed only when
// ZORVIK_BENCH_NATIVE is defined.
const char* const kNames[] = {
#ifdef ZORVIK_BENCH_NATIVE
    "native",
#endif
    "bdb", "lmdb", "sqlite", nullptr};
}  // namespace

const char* const* backendNames() { return kNames; }

bool nativeBuilt() {
#ifdef ZORVIK_BENCH_NATIVE
  return true;
#else
  return false;
#endif
}

// Returns nullptr for any unlisted name, including "native" when it is not built in; the option
// parser relies on this to reject unknown engine names.
std::unique_ptr<Backend> makeBackend(const std::string& name) {
#ifdef ZORVIK_BENCH_NATIVE
  if (name == "native") return makeNativeBackend();
#endif
  if (name == "bdb") return makeBdbBackend();
  if (name == "lmdb") return makeLmdbBackend();
  if (name == "sqlite") return makeSqliteBackend();
  return nullptr;
}

}  // namespace bench
