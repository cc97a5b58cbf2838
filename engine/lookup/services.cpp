/*
 * Prepares what the lookups tell a service about a file: the file's digests, and the service's
 * settings as Python values. The digests come from the entropy component when it has all three,
 * otherwise from one pass over the bytes. SecretValues picks the secret settings through
 * IsSecretSetting, and its list, longest value first, is in the order Redact needs.
 */
#include "engine/lookup/services.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "engine/data/digest.h"

#include <algorithm>
#include <stdexcept>

namespace py = pybind11;

namespace zefra {

FileDigests GetFileDigests(Analysis& analysis)
{
    const auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("the analysis has no file");
    FileDigests digests;
    digests.size = file->GetSize();
    digests.name = ConvertToUtf8(file->GetName());
    if (const auto entropy = std::dynamic_pointer_cast<const Entropy>(analysis.GetAnnotation(Entropy::tag))) {
        digests.md5 = entropy->GetMd5();
        digests.sha1 = entropy->GetSha1();
        digests.sha256 = entropy->GetSha256();
        // One missing digest is enough to compute all three again below.
        if (!digests.md5.empty() && !digests.sha1.empty() && !digests.sha256.empty())
            return digests;
    }
    MD5 md5;
    SHA1 sha1;
    SHA256 sha256;
    // In slices: a file built from pieces need not be readable in one run.
    constexpr std::uint64_t kSlice = std::uint64_t{16} << 20;
    // A file of 40 MiB is read as 16, 16 and 8 MiB; an empty file skips the loop and gets the
    // digests of no input.
    for (std::uint64_t offset = 0; offset < digests.size; offset += kSlice) {
        const std::uint64_t n = std::min(kSlice, digests.size - offset);
        const std::uint8_t* bytes = file->Read(offset, n);
        if (!bytes)
            throw std::runtime_error("the file's bytes cannot be read for its digests");
        md5.Update(bytes, static_cast<std::size_t>(n));
        sha1.Update(bytes, static_cast<std::size_t>(n));
        sha256.Update(bytes, static_cast<std::size_t>(n));
    }
    digests.md5 = md5.getHash();
    digests.sha1 = sha1.getHash();
    digests.sha256 = sha256.getHash();
    return digests;
}

bool IsSecretSetting(const std::string& name)
{
    const std::string lower = AsciiLower(name);
    // A part of the name is enough: "ApiKey" counts through "key", and so would "Monkey".
    for (const char* word : {"key", "token", "secret", "password"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> SecretValues(const IntelligenceService& service)
{
    std::vector<std::string> secrets;
    for (const auto& [name, value] : service.settings)
        if (IsSecretSetting(name))
            if (const auto* text = std::get_if<std::string>(&value); text && !text->empty())
                secrets.push_back(*text);
    // The longest first, so that a secret holding another goes whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets)
{
    // The list's order matters: with "abcd" before "abc", the text "abcd" becomes "***"; the other
    // way round it would become "***d".
    for (const auto& secret : secrets) {
        // An empty text is found at every position, so the loop below would never end.
        if (secret.empty())
            continue;
        // The search resumes behind the three stars, so a secret made of stars is not found again
        // in its own replacement.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

py::dict SettingsToPython(const IntelligenceService& service)
{
    py::dict settings;
    for (const auto& [name, value] : service.settings) {
        // Text that is not valid UTF-8 gets replacement characters instead of failing the whole
        // conversion.
        py::object item;
        if (const auto* flag = std::get_if<bool>(&value))
            item = py::bool_(*flag);
        else if (const auto* number = std::get_if<std::int32_t>(&value))
            item = py::int_(*number);
        else
            item = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                std::get<std::string>(value).data(), static_cast<Py_ssize_t>(std::get<std::string>(value).size()),
                "replace"));
        // A null object means that Python has an error set, which is passed on.
        if (!item)
            throw py::error_already_set();
        settings[py::str(name)] = item;
    }
    return settings;
}

} // namespace zefra
