// post() as the program sees it: the HTTPS client lives in a module of its own, loaded at the
// first exchange, so that start-up maps none of libcurl, OpenSSL and the libraries they bring.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "https.h"
#include "https_module.h"

namespace rulechat::https {
namespace {

// The module's entry point, or why it could not be had.
struct Client {
  ModuleEntry entry = nullptr;
  std::string failure;
};

// Loads the module from its place relative to the program's own file, as the build and an
// install lay them out alike. The path is a whole one, so neither the library search path nor
// a sanitizer that wraps dlopen (and so hides the program's RUNPATH) can change what is found.
// Every symbol is bound at once, so a missing one fails here rather than mid-exchange, and the
// entry point is taken only at this build's version. The module stays loaded until the end.
Client loadClient() {
  const std::string cause = "cannot load the HTTPS client: ";
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {nullptr, cause + "cannot find the program's own file: " + error.message()};
  std::string path = (program.parent_path() / RULECHAT_HTTPS_MODULE_PATH).lexically_normal();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = module ? dlvsym(module, kModuleEntry, moduleEntryVersion().c_str()) : nullptr;
  if (entry) return {reinterpret_cast<ModuleEntry>(entry), {}};
  const char* reason = dlerror();
  return {nullptr, cause + (reason ? reason : path + ": no reason given")};
}

}  // namespace

Outcome post(const Request& request) {
  // Loaded once: a module that could not be loaded gives every exchange the same failure.
  static const Client client = loadClient();
  Outcome outcome;
  if (client.entry) {
    client.entry(request, outcome);
    return outcome;
  }
  outcome.stage = Stage::Sending;
  outcome.failure.text = "Post \"" + std::string(request.url) + "\": " + client.failure;
  return outcome;
}

}  // namespace rulechat::https
