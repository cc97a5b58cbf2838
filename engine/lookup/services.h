// What the intelligence lookup and the corpus search share: the analysed
// file's digests, a service's settings as the "intelligence" package takes
// them, and the redaction of its secrets. Private to the lookup layer;
// include only from sources that use pybind11.
#pragma once

#include "engine/core/intelservice.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

class Analysis;

struct FileDigests {
    std::string md5, sha1, sha256; // lower-case hexadecimal
    std::uint64_t size = 0;
    std::string name; // UTF-8
};

// The digests of the analysis' file: those of 'ETPY' when it holds them,
// else computed over the file's bytes. Throws std::runtime_error when the
// analysis has no file or its bytes cannot be read.
FileDigests GetFileDigests(Analysis& analysis);

// A setting holds a secret when its name contains "key", "token", "secret"
// or "password" (case ignored).
bool IsSecretSetting(const std::string& name);
// The non-empty values of the service's secret settings.
std::vector<std::string> SecretValues(const IntelligenceService& service);
// The text with every occurrence of each secret replaced by "***".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// The settings as a dict of name to bool, int or str. Call with Python's
// global lock held.
pybind11::dict SettingsToPython(const IntelligenceService& service);

} // namespace zefra
