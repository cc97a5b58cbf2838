// The threat-intelligence lookup ('INTL'): the services of the data module
// package "intelligence" (data/intelligence/__init__.py) asked about the
// file's digests. Computed on the thread that called Run, under the
// interpreter lock and then Python's global lock (engine/zefra.h).
//
// The settings of a service are handed to the package and never written to
// the log or an error text: the package redacts its secrets before it
// raises, and every text taken from it is redacted here once more.
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/text.h"
#include "engine/lookup/pycall.h"
#include "engine/lookup/services.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace py = pybind11;

namespace zefra {

namespace {

// Asks the configured intelligence services about the file's digests through the Python package
// and keeps one result per service name. Compute takes the services and their settings from the
// analysis, lists the package's own services to learn which names it knows, then calls its check
// for the enabled ones in turn. ReadAnswer turns each returned dict into a result, and a failure
// there or in the check marks that service as failed while the loop goes on. A failure to list the
// services ends the whole computation instead. The same listing also serves
// GetIntelligenceServicesConfig, which needs no file.
constexpr const char* kPackage = "intelligence";

// A default from the package as a setting value of its kind; throws
// std::runtime_error naming the service and the setting for any other kind
// and for a number out of the 32-bit range.
IntelligenceValue DefaultOf(const std::string& service, const std::string& setting, py::handle value)
{
    // Only builds the exception; the callers throw it.
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("intelligence service " + service + ": the default of setting " + setting + " " +
                                  why);
    };
    // bool before int: Python's bool is an int.
    if (PyBool_Check(value.ptr()))
        return value.ptr() == Py_True;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // -1 is also a legal default, so only a pending Python error makes it a failure. A number
        // too large for long long sets no error: it comes back as -1 with overflow nonzero and is
        // refused by the range check below.
        if (number == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (overflow != 0 || number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            throw refuse("is out of the range of a 32-bit number");
        return static_cast<std::int32_t>(number);
    }
    if (PyUnicode_Check(value.ptr()))
        return Utf8Of(value);
    throw refuse("is neither a switch, a number nor a text");
}

// Expects an iterable of (name, settings) pairs, each setting being (name, default, description).
// One malformed entry throws and drops the whole listing, so a caller never sees part of it.
std::vector<IntelligenceServiceConfig> ReadServices(py::handle listing)
{
    std::vector<IntelligenceServiceConfig> services;
    for (py::handle entry : py::list(py::reinterpret_borrow<py::object>(listing))) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(entry));
        if (pair.size() != 2)
            throw std::runtime_error("the intelligence package listed a service as " + std::to_string(pair.size()) +
                                     " items, not 2");
        IntelligenceServiceConfig service;
        service.name = Utf8Of(pair[0]);
        for (py::handle item : py::list(py::reinterpret_borrow<py::object>(pair[1]))) {
            py::tuple fields = py::tuple(py::reinterpret_borrow<py::object>(item));
            if (fields.size() != 3)
                throw std::runtime_error("intelligence service " + service.name + ": a setting of " +
                                         std::to_string(fields.size()) + " items, not 3");
            IntelligenceSetting setting;
            setting.name = Utf8Of(fields[0]);
            setting.value = DefaultOf(service.name, setting.name, fields[1]);
            setting.description = Utf8Of(fields[2]);
            service.settings.push_back(std::move(setting));
        }
        services.push_back(std::move(service));
    }
    return services;
}

std::vector<IntelligenceServiceConfig> ListServices(DataModuleCall& call)
{
    py::object package = call.Import(kPackage);
    try {
        return ReadServices(package.attr("list_services")(call.DataDir(), call.UserDataDir()));
    } catch (const py::error_already_set& e) {
        // Becomes a runtime_error with the Python text in it. The import above is outside this
        // try, so a Python error from there leaves as it is.
        throw std::runtime_error("the intelligence services cannot be listed: " + PythonErrorText(e));
    }
}

// The text is stored as given: a caller whose reason may hold a service's settings must redact it
// first. Link and detections stay empty.
IntelligenceResult Failed(const std::string& service, const std::string& why)
{
    IntelligenceResult result;
    result.service = service;
    result.status = kIntelligenceFailed;
    result.error = ConvertFromUtf8Lossy(why);
    return result;
}

// The answer of the package's check (a dict). A malformed answer fails the
// service with the reason; the texts are redacted.
IntelligenceResult ReadAnswer(const std::string& service, py::handle answer, const std::vector<std::string>& secrets)
{
    IntelligenceResult result;
    result.service = service;
    try {
        if (!PyDict_Check(answer.ptr()))
            return Failed(service, "the service's answer is no dict");
        py::dict fields = py::reinterpret_borrow<py::dict>(answer);
        // A missing status becomes None, which the type check below refuses like any other
        // non-number.
        const py::object status = fields.contains("status") ? py::object(fields["status"]) : py::none();
        // Python's bool passes PyLong_Check, so without the second test True would be read as
        // status 1.
        if (!PyLong_Check(status.ptr()) || PyBool_Check(status.ptr()))
            return Failed(service, "the service's answer has no status");
        const long value = PyLong_AsLong(status.ptr());
        // A status too large for a long gives -1 and leaves an OverflowError pending. It is
        // cleared so that it does not surface in a later Python call; the -1 goes on to the range
        // check.
        if (value == -1 && PyErr_Occurred())
            PyErr_Clear();
        if (value < kIntelligenceOk || value > kIntelligenceFailed)
            return Failed(service, "the service answered an unknown status " + std::to_string(value));
        result.status = static_cast<std::uint8_t>(value);
        // A missing key and None both give an empty text; anything else is redacted before it
        // reaches the result.
        const auto text = [&](const char* key) {
            if (!fields.contains(key) || fields[key].is_none())
                return std::string();
            return Redact(Utf8Of(fields[key]), secrets);
        };
        result.error = ConvertFromUtf8Lossy(text("error"));
        result.link = ConvertFromUtf8Lossy(text("link"));
        if (fields.contains("detections") && !fields["detections"].is_none()) {
            for (py::handle item : py::list(fields["detections"])) {
                py::tuple detection = py::tuple(py::reinterpret_borrow<py::object>(item));
                // Returns a fresh failed result, so the detections read before the malformed one
                // are dropped too.
                if (detection.size() != 3)
                    return Failed(service, "a detection of " + std::to_string(detection.size()) + " items, not 3");
                Detection d;
                d.engine = Redact(Utf8Of(detection[0]), secrets);
                const long long level = detection[1].cast<long long>();
                // Clamped before the cast: 300 becomes 255 and -5 becomes 0. The level need not be
                // one of the named ones; IntelligenceBand maps it to a band later.
                d.level = static_cast<IntelligenceLevel>(std::clamp<long long>(level, 0, 255));
                d.signature = detection[2].is_none() ? std::string() : Redact(Utf8Of(detection[2]), secrets);
                result.detections.push_back(std::move(d));
            }
        }
    } catch (const py::error_already_set& e) {
        return Failed(service, "the service's answer cannot be read: " + Redact(PythonErrorText(e), secrets));
    } catch (const py::cast_error&) {
        return Failed(service, "the service's answer cannot be read: a detection level is no number");
    }
    return result;
}

} // namespace

// The results start as an empty object, not null, because GetHitCount dereferences them without a
// test and may be called before Compute.
Intelligence::Intelligence(Analysis& analysis, bool sslVerify, int timeoutSeconds)
    : Annotation(analysis),
      m_sslVerify(sslVerify),
      m_timeout(timeoutSeconds),
      m_results(std::make_shared<IntelligenceResults>())
{
}

std::vector<Tag> Intelligence::GetDependencies() const
{
    return {MakeTag("ETPY")};
}

void Intelligence::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto environment = analysis.GetEnvironment();
    if (!environment)
        throw std::runtime_error("intelligence lookups need an analysis environment");
    const FileDigests digests = GetFileDigests(analysis);
    const std::vector<IntelligenceService> services = analysis.GetIntelligenceServices();
    if (!m_sslVerify)
        analysis.Error(1, "certificate verification is off for the intelligence lookups", tag, 0);

    // Filled aside and put in place only at the end: when something below throws, the earlier
    // results stay as they were.
    auto results = std::make_shared<IntelligenceResults>();
    // Also true for an empty list, which then gives empty results.
    if (std::none_of(services.begin(), services.end(), [](const auto& service) { return service.enabled; })) {
        // Nothing to ask: no call into Python.
        for (const auto& service : services)
            results->results[service.name] = {service.name, kIntelligenceDeactivated, {}, {}, {}};
        m_results = std::move(results);
        return;
    }
    // Declared before the Python objects below, so that they are released before it is.
    DataModuleCall call(*environment);
    std::set<std::string> known;
    for (const auto& service : ListServices(call))
        known.insert(service.name);
    py::object check = call.Import(kPackage).attr("check");
    py::dict hashes;
    hashes["md5"] = digests.md5;
    hashes["sha1"] = digests.sha1;
    hashes["sha256"] = digests.sha256;
    hashes["size"] = py::int_(digests.size);
    // Bytes of the name that are not valid UTF-8 become replacement characters instead of raising.
    // The call returns a new reference, hence the steal.
    hashes["name"] = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(digests.name.data(), static_cast<Py_ssize_t>(digests.name.size()), "replace"));

    std::size_t done = 0;
    for (const auto& service : services) {
        IntelligenceResult result;
        result.service = service.name;
        // Tested before the name is looked up: a disabled service the package does not know is
        // reported as deactivated, not as failed.
        if (!service.enabled) {
            result.status = kIntelligenceDeactivated;
        } else if (!known.count(service.name)) {
            result = Failed(service.name, "unknown service");
        } else {
            // Taken ahead of the call, since both the answer and the error text need them for
            // redaction.
            const auto secrets = SecretValues(service);
            try {
                py::object answer = check(call.DataDir(), call.UserDataDir(), py::str(service.name), hashes,
                                          SettingsToPython(service), py::bool_(m_sslVerify), py::int_(m_timeout));
                result = ReadAnswer(service.name, answer, secrets);
            } catch (const py::error_already_set& e) {
                // The package's check answers failures itself; this is one
                // of the package, not of the service.
                result = Failed(service.name, Redact(PythonErrorText(e), secrets));
            }
        }
        // Keyed by name: of two services with the same name, the later result replaces the
        // earlier.
        results->results[service.name] = std::move(result);
        ++done;
        // Runs up to 254 and so fits the byte: four services report 64, 127, 190 and 254.
        // Deactivated and failed services count as done too.
        ctx.Progress(static_cast<std::uint8_t>(1 + done * 253 / std::max<std::size_t>(services.size(), 1)));
    }
    m_results = std::move(results);
}

// Counts detections of whatever level, not services; a failed or deactivated service adds none.
std::size_t Intelligence::GetHitCount() const
{
    std::size_t count = 0;
    for (const auto& [name, result] : m_results->results)
        count += result.detections.size();
    return count;
}

std::vector<IntelligenceServiceConfig> Intelligence::GetIntelligenceServicesConfig(AnalysisEnvironment& environment)
{
    DataModuleCall call(environment);
    try {
        return ListServices(call);
    } catch (const py::error_already_set& e) {
        // Covers Python errors from outside the try in ListServices, such as the import, so that
        // they reach the caller with the same wording.
        throw std::runtime_error("the intelligence services cannot be listed: " + PythonErrorText(e));
    }
}

} // namespace zefra
