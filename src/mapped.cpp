// Designs that live in a file or a shared-memory segment (a file-backed or
// shared big.matrix): the file is mapped read-only and the solver reads the
// columns straight from the map, so the operating system pages the design in
// as the sweeps reach it and out again under memory pressure. Nothing of the
// design is copied into R. The map lives as long as an R external pointer
// that owns it.
#include <R.h>
#include <Rinternals.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine.h"

namespace {

void unmap(SEXP handle) {
  auto* m = static_cast<korvane::MappedFile*>(R_ExternalPtrAddr(handle));
  if (m == nullptr) return;
#if !defined(_WIN32)
  if (m->addr != nullptr) munmap(m->addr, m->bytes);
#endif
  delete m;
  R_ClearExternalPtr(handle);
}

}  // namespace

// Maps `path` (a file, or with shm = 1 the name of a POSIX shared-memory
// segment) read-only; `bytes`: the size the matrix needs, which the file
// must have at least (a shorter file would fault on the first read past its
// end). Returns the handle: an external pointer to the map.
extern "C" SEXP kv_map_design(SEXP req) {
  // list(path, shm, bytes), in this order
  if (TYPEOF(req) != VECSXP || Rf_length(req) != 3) Rf_error("korvane: bad request to map a design");
  SEXP path = VECTOR_ELT(req, 0), shm = VECTOR_ELT(req, 1), bytes = VECTOR_ELT(req, 2);
  if (TYPEOF(path) != STRSXP || Rf_length(path) != 1 || TYPEOF(shm) != LGLSXP ||
      Rf_length(shm) != 1 || TYPEOF(bytes) != REALSXP || Rf_length(bytes) != 1) {
    Rf_error("korvane: bad arguments to kv_map_design");
  }
  const char* name = Rf_translateChar(STRING_ELT(path, 0));
  const double need = REAL(bytes)[0];
  if (!(need >= 0.0) || need > 9.0e18) Rf_error("korvane: bad size of a mapped design");
#if defined(_WIN32)
  (void)name;
  Rf_error("file-backed designs are not supported on this platform");
#else
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, unmap, TRUE);
  int fd;
  if (LOGICAL(shm)[0] == 1) {
    const std::string shm_name = std::string("/") + name;
    fd = shm_open(shm_name.c_str(), O_RDONLY, 0);
  } else {
    fd = open(name, O_RDONLY);
  }
  if (fd < 0) Rf_error("cannot open '%s': %s", name, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    Rf_error("cannot read the size of '%s': %s", name, std::strerror(e));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (static_cast<double>(size) < need) {
    close(fd);
    Rf_error("'%s' holds %.0f bytes, fewer than the %.0f its matrix needs", name,
             static_cast<double>(size), need);
  }
  void* addr = nullptr;
  if (size > 0) {
    addr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      const int e = errno;
      close(fd);
      Rf_error("cannot map '%s': %s", name, std::strerror(e));
    }
  }
  close(fd);  // the map keeps the file open
  auto* m = new (std::nothrow) korvane::MappedFile{addr, static_cast<std::size_t>(size)};
  if (m == nullptr) {
    if (addr != nullptr) munmap(addr, size);
    Rf_error("Error allocating %lu bytes", static_cast<unsigned long>(sizeof(korvane::MappedFile)));
  }
  R_SetExternalPtrAddr(handle, m);
  UNPROTECT(1);
  return handle;
#endif
}

// Whether a handle still holds its map: a handle that was serialized (sent
// to another R process) comes back empty, and the design is mapped again.
extern "C" SEXP kv_design_mapped(SEXP handle) {
  return Rf_ScalarLogical(TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrAddr(handle) != nullptr);
}
