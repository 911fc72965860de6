// libfuse3 opened at run time: the functions the mount calls are defined
// here under the library's own names and pass the call on to the library's
// function, taken at the version a link against it would bind.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mount/fuse_library.h"

namespace mount {

namespace {

struct FuseFunctions {
  decltype(&::fuse_new) newFuse = nullptr;
  decltype(&::fuse_destroy) destroy = nullptr;
  decltype(&::fuse_mount) mount = nullptr;
  decltype(&::fuse_unmount) unmount = nullptr;
  decltype(&::fuse_loop_mt) loopMt = nullptr;
  decltype(&::fuse_loop_cfg_create) loopCfgCreate = nullptr;
  decltype(&::fuse_loop_cfg_destroy) loopCfgDestroy = nullptr;
  decltype(&::fuse_loop_cfg_set_max_threads) loopCfgSetMaxThreads = nullptr;
  decltype(&::fuse_get_context) getContext = nullptr;
  decltype(&::fuse_get_session) getSession = nullptr;
  decltype(&::fuse_session_exit) sessionExit = nullptr;
  decltype(&::fuse_opt_free_args) optFreeArgs = nullptr;
};

// Each function with the version of it the mount is written for (the
// package's symbols file names them; 3.12 is the oldest release with all).
template <class F>
void takeFuseFunction(void* lib, const char* name, const char* version, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlvsym(lib, name, version));
  if (!slot) missing += std::string(missing.empty() ? "" : ", ") + name + "@" + version;
}

common::Error openFuse(const char* name, FuseFunctions& f, void** handle) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return common::newError(std::string("mount: cannot load ") + name + " (" + (why ? why : "not found") +
                            "): the mount needs libfuse3 3.12 or later (Debian package libfuse3-3)");
  }
  std::string missing;
  takeFuseFunction(lib, "fuse_new", "FUSE_3.1", f.newFuse, missing);
  takeFuseFunction(lib, "fuse_destroy", "FUSE_3.0", f.destroy, missing);
  takeFuseFunction(lib, "fuse_mount", "FUSE_3.0", f.mount, missing);
  takeFuseFunction(lib, "fuse_unmount", "FUSE_3.0", f.unmount, missing);
  takeFuseFunction(lib, "fuse_loop_mt", "FUSE_3.12", f.loopMt, missing);
  takeFuseFunction(lib, "fuse_loop_cfg_create", "FUSE_3.12", f.loopCfgCreate, missing);
  takeFuseFunction(lib, "fuse_loop_cfg_destroy", "FUSE_3.12", f.loopCfgDestroy, missing);
  takeFuseFunction(lib, "fuse_loop_cfg_set_max_threads", "FUSE_3.12", f.loopCfgSetMaxThreads, missing);
  takeFuseFunction(lib, "fuse_get_context", "FUSE_3.0", f.getContext, missing);
  takeFuseFunction(lib, "fuse_get_session", "FUSE_3.0", f.getSession, missing);
  takeFuseFunction(lib, "fuse_session_exit", "FUSE_3.0", f.sessionExit, missing);
  takeFuseFunction(lib, "fuse_opt_free_args", "FUSE_3.0", f.optFreeArgs, missing);
  if (!missing.empty()) {
    ::dlclose(lib);
    f = FuseFunctions{};
    return common::newError(std::string("mount: ") + name + " lacks " + missing +
                            ": the mount needs libfuse3 3.12 or later");
  }
  *handle = lib;
  return {};
}

FuseFunctions gFuse;

// The functions once loadFuse() succeeded (it takes all or none); a call
// before that is a fault of this program.
const FuseFunctions& loadedFuse() {
  if (!gFuse.newFuse) {
    std::fputs("tesk: a libfuse3 function was called before the library was loaded\n", stderr);
    std::abort();
  }
  return gFuse;
}

}  // namespace

common::Error loadFuse() {
  static std::once_flag once;
  static common::Error err;
  std::call_once(once, [] {
    void* handle = nullptr;
    err = openFuse(kFuseLibrary, gFuse, &handle);
    // Kept open for the rest of the run: the mount's threads call into it.
  });
  return err;
}

common::Error probeFuseLibrary(const char* name) {
  FuseFunctions f;
  void* handle = nullptr;
  common::Error err = openFuse(name, f, &handle);
  if (handle) ::dlclose(handle);
  return err;
}

}  // namespace mount

extern "C" {

struct fuse* fuse_new(struct fuse_args* args, const struct fuse_operations* op, size_t opSize, void* data) {
  return mount::loadedFuse().newFuse(args, op, opSize, data);
}
void fuse_destroy(struct fuse* f) { mount::loadedFuse().destroy(f); }
int fuse_mount(struct fuse* f, const char* mountpoint) { return mount::loadedFuse().mount(f, mountpoint); }
void fuse_unmount(struct fuse* f) { mount::loadedFuse().unmount(f); }
int fuse_loop_mt(struct fuse* f, struct fuse_loop_config* config) { return mount::loadedFuse().loopMt(f, config); }
struct fuse_loop_config* fuse_loop_cfg_create(void) { return mount::loadedFuse().loopCfgCreate(); }
void fuse_loop_cfg_destroy(struct fuse_loop_config* config) { mount::loadedFuse().loopCfgDestroy(config); }
void fuse_loop_cfg_set_max_threads(struct fuse_loop_config* config, unsigned int value) {
  mount::loadedFuse().loopCfgSetMaxThreads(config, value);
}
struct fuse_context* fuse_get_context(void) { return mount::loadedFuse().getContext(); }
struct fuse_session* fuse_get_session(struct fuse* f) { return mount::loadedFuse().getSession(f); }
void fuse_session_exit(struct fuse_session* se) { mount::loadedFuse().sessionExit(se); }
void fuse_opt_free_args(struct fuse_args* args) { mount::loadedFuse().optFreeArgs(args); }

}  // extern "C"
