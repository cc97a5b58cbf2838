// The similarity lookups ('TLMX'): the file's items, the offline databases
// and the online and external services.
#include "engine/lookup/lookup.h"

#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "engine/lookup/pycall.h"
#include "engine/lookup/services.h"
#include "engine/lookup/tilmarexdb.h"
#include "engine/python/python.h"

#include <pybind11/embed.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <stdexcept>

namespace py = pybind11;

namespace zefra {

namespace fs = std::filesystem;

namespace {

// Strings shorter than this identify nothing.
constexpr std::size_t kMinStringChars = 8;

// Lower-case digits without prefix or padding. A 64-bit value needs at most 16 digits and the
// closing zero, so the buffer has room to spare.
std::string Hex(std::uint64_t value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The functions of 'FUNC' in address order and the instructions of 'CFG'
// (none when either is missing).
struct FunctionSource {
    std::shared_ptr<const Functions> functions;
    std::shared_ptr<const CFG> cfg;
    // Plain pointers to the elements of `functions`: they stay good only while that shared pointer
    // is held, so keep the whole FunctionSource alive while using the list.
    std::vector<const Function*> list;
};

FunctionSource FunctionsOf(const Analysis& analysis)
{
    FunctionSource source;
    source.functions = std::dynamic_pointer_cast<const Functions>(analysis.GetAnnotation(Functions::tag));
    source.cfg = std::dynamic_pointer_cast<const CFG>(analysis.GetAnnotation(CFG::tag));
    // Both or nothing: when either component is missing, both pointers come back null. Callers can
    // therefore test `cfg` alone before they use the list.
    if (!source.functions || !source.cfg)
        return {};
    source.list.reserve(source.functions->size());
    for (const auto& [start, function] : source.functions->GetElements())
        source.list.push_back(&function);
    return source;
}

// The hash of the function's normalised bytes; empty when it has none.
// `bytes` is room to work in.
std::string FunctionHash(const Function& function, const InstructionList& instructions, std::vector<std::uint8_t>& bytes)
{
    const Address start = function.GetStart();
    const Address end = function.GetEnd();
    // Clearing keeps the capacity, so a caller that passes the same vector for many functions
    // saves allocations. Two threads must not share one.
    bytes.clear();
    // The binary search relies on the instructions being sorted by start address. The loop then
    // takes those that start in the half-open range from start to end; an instruction that starts
    // before the end counts in full even if it reaches past it.
    auto it = std::lower_bound(instructions.begin(), instructions.end(), start,
                               [](const Instruction& i, Address a) { return i.GetStart() < a; });
    for (; it != instructions.end() && it->GetStart() < end; ++it)
        if (!it->IsData())
            AppendNormalisedInstruction(*it, bytes);
    // A range without instructions, or with data only, has no hash. Callers take the empty text as
    // "no item" and leave the function out.
    if (bytes.empty())
        return {};
    return HashTilmarexBytes(bytes.data(), bytes.size());
}

std::wstring FunctionLabel(const Function& function)
{
    // A function without a name is labelled by its start: 0x401000 gives "sub_401000".
    std::wstring label = function.GetName();
    if (label.empty())
        label = L"sub_" + ConvertFromUtf8(Hex(function.vaStart));
    return label;
}

// The strings of 'STR' long enough to identify anything, in address order.
std::vector<std::pair<Address, const String*>> LongStrings(const Strings& strings)
{
    // The pointers lead into `strings`, which must outlive the result. Notes of another type than
    // String are passed over by the cast.
    std::vector<std::pair<Address, const String*>> found;
    for (const auto& [start, note] : strings.GetIndex()) {
        const auto* string = dynamic_cast<const String*>(note);
        if (string && string->GetCharCount() >= kMinStringChars)
            found.emplace_back(start, string);
    }
    return found;
}

// The string's text in UTF-8, in place when it is ASCII, else made in
// `buffer` (`wide` is room to work in); nothing when it has no UTF-8 form.
std::optional<std::string_view> StringUtf8(const String& string, std::string& buffer, std::wstring& wide)
{
    // The view returned points either into the string's own characters or into `buffer`, so it
    // holds only until the next call with the same buffer. Bytes below 0x80 are the same in ASCII
    // and UTF-8, which makes the copy needless in the first case.
    const StringChars chars = string.GetChars();
    if (chars.width() == 1 && std::all_of(chars.data(), chars.data() + chars.size(), [](std::uint8_t c) { return c < 0x80; }))
        return std::string_view(reinterpret_cast<const char*>(chars.data()), chars.size());
    // AppendTo adds to what is there, so the text of the string before must go first.
    wide.clear();
    chars.AppendTo(wide);
    if (!TryConvertToUtf8(wide, buffer))
        return std::nullopt;
    return std::string_view(buffer);
}

// Items in address order, functions before strings at one address; each
// list is in address order already (a stable sort keeps it so otherwise).
std::vector<TilmarexItem> MergeItems(std::vector<TilmarexItem> functions, std::vector<TilmarexItem> strings)
{
    // Only the start address is compared. For equal keys std::merge takes from the first range
    // first, so a function and a string both at 0x2000 come out in that order; ReadAnswer depends
    // on it.
    const auto byStart = [](const TilmarexItem& a, const TilmarexItem& b) { return a.itemStart < b.itemStart; };
    for (std::vector<TilmarexItem>* list : {&functions, &strings})
        if (!std::is_sorted(list->begin(), list->end(), byStart))
            std::stable_sort(list->begin(), list->end(), byStart);
    std::vector<TilmarexItem> items;
    items.reserve(functions.size() + strings.size());
    std::merge(std::make_move_iterator(functions.begin()), std::make_move_iterator(functions.end()),
               std::make_move_iterator(strings.begin()), std::make_move_iterator(strings.end()),
               std::back_inserter(items), byStart);
    return items;
}

// Families: the share (0-100) of the file's functions that entries of
// each family matched.
std::map<std::string, float> FamilyShares(const std::map<std::string, std::set<Address>>& matched,
                                          std::size_t functionCount)
{
    std::map<std::string, float> families;
    // Without hashed functions there is no share to give, and the division below would be by zero.
    if (functionCount == 0)
        return families;
    // Three matched functions of twelve give 25. A function can stand in the sets of several
    // families, so the shares may add up to more than 100.
    for (const auto& [family, functions] : matched)
        families[family] = 100.0f * static_cast<float>(functions.size()) / static_cast<float>(functionCount);
    return families;
}

// The time a service has to answer: "intelligence_timeout" seconds.
int LookupTimeout(const Analysis& analysis)
{
    // Clamped while still 64 bits wide, so a huge option value cannot wrap in the cast to int. An
    // option of 0 gives one second.
    return static_cast<int>(std::clamp<std::int64_t>(analysis.GetOptionInt("intelligence_timeout", 20), 1, 3600));
}

py::list ItemsToPython(const std::vector<TilmarexItem>& items)
{
    py::list list;
    for (const TilmarexItem& item : items) {
        py::dict entry;
        // The item's start is the key of the exchange: the service repeats it in each hit, and
        // ReadAnswer finds the item again by it.
        entry["address"] = py::int_(item.itemStart);
        entry["kind"] = py::int_(TilmarexKindNumber(item.kind));
        entry["hash"] = py::str(item.hash);
        entry["label"] = WideToPython(item.label);
        list.append(std::move(entry));
    }
    return list;
}

std::wstring WideOf(py::handle value)
{
    if (!py::isinstance<py::str>(value))
        throw std::runtime_error("a text was expected");
    return ConvertFromUtf8Lossy(value.cast<std::string>());
}

// The service's answer ({"hits": [...], "families": {...}}) as matches of
// the items at the hits' addresses.
void ReadAnswer(py::handle answer, const std::vector<TilmarexItem>& items, std::vector<TilmarexMatch>& matches,
                std::map<std::string, float>& families, const std::string& service)
{
    try {
        if (!py::isinstance<py::dict>(answer))
            throw std::runtime_error("the answer is not a dictionary");
        const py::dict dict = py::reinterpret_borrow<py::dict>(answer);
        // emplace keeps the first item of an address. With the order MergeItems makes, an address
        // shared by a function and a string stands for the function.
        std::map<Address, const TilmarexItem*> byAddress;
        for (const TilmarexItem& item : items)
            byAddress.emplace(item.itemStart, &item);
        // Both parts of the answer may be absent; an empty dictionary is read as no hits and no
        // families.
        if (dict.contains("hits")) {
            for (py::handle hit : py::reinterpret_borrow<py::list>(dict["hits"])) {
                const py::dict h = py::reinterpret_borrow<py::dict>(hit);
                const auto address = h["address"].cast<std::uint64_t>();
                const auto it = byAddress.find(address);
                if (it == byAddress.end())
                    continue; // not one of ours
                const TilmarexItem& item = *it->second;
                // The level is stored in one byte, so it is limited before the cast: 300 becomes
                // 255, where the bare cast would wrap it to 44.
                const int level = std::clamp(h["level"].cast<int>(), 0, 255);
                const float score = h["score"].cast<float>();
                // Place, size, kind and label come from our own item; the service supplies only
                // the identification, the level and the score.
                matches.emplace_back(item.address, item.size, item.kind, item.itemStart, item.label,
                                     WideOf(h["identification"]), static_cast<SimilarityLevel>(level), score);
            }
        }
        if (dict.contains("families"))
            for (auto [name, score] : py::reinterpret_borrow<py::dict>(dict["families"]))
                families[name.cast<std::string>()] = std::clamp(score.cast<float>(), 0.0f, 100.0f);
    } catch (const py::error_already_set& e) {
        // Python and conversion errors are turned into a plain exception here, with the service's
        // name in front. This way AskService does not take a malformed answer for a failed
        // question.
        throw std::runtime_error(service + ": malformed answer: " + e.what());
    } catch (const py::cast_error& e) {
        throw std::runtime_error(service + ": malformed answer: " + e.what());
    }
}

// The text of a Python error: a RuntimeError's own text (the data modules
// raise those with a clear, redacted text), else the first line of the
// exception and its text.
std::string PythonErrorLine(const py::error_already_set& e)
{
    if (e.matches(PyExc_RuntimeError)) {
        try {
            // When even the conversion of the error to text fails, the exception is swallowed and
            // the general form below is used.
            return py::str(e.value()).cast<std::string>();
        } catch (const std::exception&) {
        }
    }
    // pybind11 puts the exception's type and text first and may add a traceback on further lines,
    // which is cut off here.
    std::string text = e.what();
    if (const auto eol = text.find('\n'); eol != std::string::npos)
        text.resize(eol);
    return text;
}

// The hits and families a service gave about the file's items.
struct ServiceAnswer {
    std::vector<TilmarexMatch> matches;
    // These scores are the service's own, limited to 0-100 by ReadAnswer; FamilyShares has no part
    // in them.
    std::map<std::string, float> families;
};

// Asks a service about the file's items (Tilmarex::ComputeItems): `ask`
// puts the question, the items in Python, under the interpreter lock and
// returns the answer, which is read as the hits of `service`; `failed`
// makes the text of the error a Python error raises. Throws
// `noInterpreter` when no interpreter runs.
template <class Ask, class Failed>
ServiceAnswer AskService(ComputeContext& ctx, const char* noInterpreter, const std::string& service, Ask ask,
                         Failed failed)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto environment = analysis.GetEnvironment();
    if (!environment)
        throw std::runtime_error(noInterpreter);
    // The items are made before the call object exists, so the hashing on several threads does not
    // hold up other users of the interpreter lock.
    const std::vector<TilmarexItem> items = Tilmarex::ComputeItems(analysis);
    ctx.Progress(30);
    ServiceAnswer answer;
    DataModuleCall call(*environment);
    // Reply, error and the item list are Python objects, so all handling of them stays within the
    // lifetime of `call`, which holds the global lock. The answer returned is made of C++ values
    // only and can outlive it.
    try {
        const py::object reply = ask(call, ItemsToPython(items));
        ReadAnswer(reply, items, answer.matches, answer.families, service);
    } catch (const py::error_already_set& e) {
        throw std::runtime_error(failed(e));
    }
    return answer;
}

} // namespace

Tilmarex::Tilmarex(Analysis& analysis) : MapAnnotation(analysis) {}

std::vector<Tag> Tilmarex::GetDependencies() const
{
    return {MakeTag("FUNC"), MakeTag("STR")};
}

// Works in two passes, functions and then strings, and merges the results. In each pass a vector
// gets one place per candidate, the threads fill the places by index, and the places left empty
// are removed. A missing component simply adds no items.
std::vector<TilmarexItem> Tilmarex::ComputeItems(Analysis& analysis)
{
    // Each function and string on its own: shared out on the analysis'
    // threads, each item written to its own place (an empty hash: none).
    const int threads = ThreadBudget(analysis);
    std::vector<TilmarexItem> functionItems, stringItems;
    const FunctionSource source = FunctionsOf(analysis);
    if (source.cfg) {
        const InstructionList& instructions = source.cfg->GetInstructions();
        std::vector<TilmarexItem> made(source.list.size());
        // The vector has its full size before the threads start and each index belongs to one
        // range, so the writes need no lock. The work buffer is made per range for the same
        // reason.
        ForRanges(source.list.size(), 64, threads, [&](std::size_t first, std::size_t last) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t k = first; k < last; ++k) {
                const Function& function = *source.list[k];
                std::string hash = FunctionHash(function, instructions, bytes);
                if (hash.empty())
                    continue;
                TilmarexItem& item = made[k];
                item.address = function.GetStart();
                item.itemStart = function.GetStart();
                item.size = function.GetSize();
                item.kind = TilmarexKind::Function;
                item.hash = std::move(hash);
                item.label = FunctionLabel(function);
            }
        });
        // remove_if keeps the order of what remains, so the items are still in the order of the
        // function list.
        made.erase(std::remove_if(made.begin(), made.end(), [](const TilmarexItem& i) { return i.hash.empty(); }),
                   made.end());
        functionItems = std::move(made);
    }
    if (const auto strings = std::dynamic_pointer_cast<const Strings>(analysis.GetAnnotation(Strings::tag))) {
        // Most strings are short: only the long ones get a place.
        const std::vector<std::pair<Address, const String*>> candidates = LongStrings(*strings);
        std::vector<TilmarexItem> made(candidates.size());
        ForRanges(candidates.size(), 1024, threads, [&](std::size_t first, std::size_t last) {
            std::string buffer;
            std::wstring wide;
            for (std::size_t k = first; k < last; ++k) {
                const auto& [start, string] = candidates[k];
                const std::optional<std::string_view> text = StringUtf8(*string, buffer, wide);
                // A string without a UTF-8 form leaves its place with an empty hash and is removed
                // below.
                if (!text)
                    continue;
                TilmarexItem& item = made[k];
                item.address = start;
                item.itemStart = start;
                item.size = string->GetSize();
                item.kind = TilmarexKind::String;
                // Strings get the exact form at every length; the similarity digest is used for
                // functions only.
                item.hash = ExactTilmarexHash(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
                item.label = string->GetText();
            }
        });
        made.erase(std::remove_if(made.begin(), made.end(), [](const TilmarexItem& i) { return i.hash.empty(); }),
                   made.end());
        stringItems = std::move(made);
    }
    return MergeItems(std::move(functionItems), std::move(stringItems));
}

// Looks up the file's hashes in the local databases. Functions are hashed and searched in
// parallel, then their hits are gathered on this thread, which also counts the families; strings
// follow in the same way but add nothing to the families. SetMatches puts the result in place at
// the end.
void Tilmarex::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto environment = analysis.GetEnvironment();
    if (!environment) {
        // Without an environment there are no data folders to search. This counts as an empty
        // result and not as an error, unlike in the forms that ask a service.
        SetMatches({}, {});
        return;
    }
    const TilmarexCollections collections =
        LoadTilmarexCollections(FindTilmarexDatabases(environment->GetDataPath(), environment->GetUserDataPath()));
    // A database that cannot be used is reported and the search goes on with the index that was
    // built.
    for (const std::string& error : collections.errors)
        analysis.Error(5, error, tag, 0);
    ctx.Progress(10);
    // A reference into `collections`, whose entries the hits below point to as well; it has to
    // live until the matches are made.
    const TilmarexIndex& index = *collections.index;
    // The upper bound is one above the highest similarity: an option of 500 becomes 101 and still
    // means exact matches only.
    const int threshold = static_cast<int>(std::clamp<std::int64_t>(
        analysis.GetOptionInt("tilmarex_threshold", kTilmarexExactOnly), 0, kTilmarexExactOnly));
    const int threads = ThreadBudget(analysis);

    // The items as ComputeItems makes them, each looked up on the thread
    // that hashes it; only the hits get their texts. The functions come
    // first: at an address a function and a string share, the function's
    // hit is the one kept, as in address order. Items of a kind no entry
    // has cannot hit (and only the functions' count matters for them).
    std::vector<TilmarexMatch> matches;
    // A set of addresses for each family, so a function that several entries of one family match
    // is counted once.
    std::map<std::string, std::set<Address>> familyFunctions;
    std::size_t functionCount = 0;
    const FunctionSource source = FunctionsOf(analysis);
    if (source.cfg && index.HasKind(TilmarexKind::Function)) {
        const InstructionList& instructions = source.cfg->GetInstructions();
        std::vector<std::vector<TilmarexIndex::Hit>> hits(source.list.size());
        // Bytes and not vector<bool>, which packs several flags into one byte: threads that set
        // neighbouring flags would then write to the same memory.
        std::vector<std::uint8_t> hashed(source.list.size());
        ForRanges(source.list.size(), 64, threads, [&](std::size_t first, std::size_t last) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t k = first; k < last; ++k) {
                const std::string hash = FunctionHash(*source.list[k], instructions, bytes);
                if (hash.empty())
                    continue;
                hashed[k] = 1;
                // Called from several threads at once, so Find must stay free of unguarded changes
                // to the index.
                hits[k] = index.Find(hash, TilmarexKind::Function, threshold);
            }
        });
        // Gathered on one thread, since `matches` and `familyFunctions` have no lock. Going by
        // index also makes the order independent of how the threads ran.
        for (std::size_t k = 0; k < source.list.size(); ++k) {
            // Every function with a hash counts, matched or not, as this is the whole that the
            // family shares refer to. Functions without a hash stay out of it.
            functionCount += hashed[k];
            if (hits[k].empty())
                continue;
            const Function& function = *source.list[k];
            // Only the first hit supplies the identification, level and score shown, so the order
            // in which Find returns its hits decides what the user sees.
            const TilmarexIndex::Hit& hit = hits[k].front();
            matches.emplace_back(function.GetStart(), function.GetSize(), TilmarexKind::Function, function.GetStart(), FunctionLabel(function),
                                 ConvertFromUtf8Lossy(hit.entry->identification), hit.entry->level,
                                 static_cast<float>(hit.similarity));
            // The families use all hits and not just the first: a function matched by entries of
            // two families counts for both.
            for (const TilmarexIndex::Hit& each : hits[k])
                if (!each.entry->family.empty())
                    familyFunctions[each.entry->family].insert(function.GetStart());
        }
    }
    ctx.Progress(60);
    const auto strings = std::dynamic_pointer_cast<const Strings>(analysis.GetAnnotation(Strings::tag));
    if (strings && index.HasKind(TilmarexKind::String)) {
        // A string's hash text is made only when an entry has its digest.
        const std::vector<std::pair<Address, const String*>> candidates = LongStrings(*strings);
        std::vector<std::vector<TilmarexIndex::Hit>> hits(candidates.size());
        ForRanges(candidates.size(), 1024, threads, [&](std::size_t first, std::size_t last) {
            std::string buffer;
            std::wstring wide;
            for (std::size_t k = first; k < last; ++k) {
                const std::optional<std::string_view> text = StringUtf8(*candidates[k].second, buffer, wide);
                if (!text)
                    continue;
                const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
                TilmarexSha256 digest;
                std::string hash;
                if (TilmarexSha256Of(data, text->size(), digest)) {
                    // Strings are looked up by their exact hash, so a digest no entry has cannot
                    // hit, and the text form of the hash need not be built.
                    if (!index.HasExact(digest))
                        continue;
                    hash = ExactTilmarexHash(digest);
                } else {
                    // Without a digest the quick test is not possible; the hash is then made from
                    // the bytes and searched directly.
                    hash = ExactTilmarexHash(data, text->size());
                }
                hits[k] = index.Find(hash, TilmarexKind::String, threshold);
            }
        });
        // Runs after the functions' loop, so string matches stand behind function matches in the
        // vector. SetMatches relies on that order for shared addresses.
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (hits[k].empty())
                continue;
            const auto& [start, string] = candidates[k];
            const TilmarexIndex::Hit& hit = hits[k].front();
            matches.emplace_back(start, string->GetSize(), TilmarexKind::String, start, string->GetText(),
                                 ConvertFromUtf8Lossy(hit.entry->identification), hit.entry->level,
                                 static_cast<float>(hit.similarity));
        }
    }
    SetMatches(std::move(matches), FamilyShares(familyFunctions, functionCount));
}

void Tilmarex::SetMatches(std::vector<TilmarexMatch> matches, std::map<std::string, float> families)
{
    // A component that is computed again must not keep hits of the run before, because emplace
    // below would not replace them.
    m_elements.clear();
    for (TilmarexMatch& match : matches) {
        // The start is copied out before the match is moved into the map. An address that is
        // already taken keeps its first match, so the order of `matches` decides.
        const Address start = match.GetStart();
        m_elements.emplace(start, std::move(match));
    }
    m_families = std::move(families);
}

// The threshold is kept as given and handed to the client; the limiting to 0-101 is done by the
// offline form only.
TilmarexOnline::TilmarexOnline(Analysis& analysis, std::string endpoint, bool sslVerify, int threshold)
    : Tilmarex(analysis), m_endpoint(std::move(endpoint)), m_sslVerify(sslVerify), m_threshold(threshold)
{
}

void TilmarexOnline::Compute(ComputeContext& ctx)
{
    // Tested before AskService, so a missing setting is reported without hashing the whole file
    // first.
    if (m_endpoint.empty())
        throw std::runtime_error("the similarity service has no address (Tilmarex/EndPoint is empty)");
    const int timeout = LookupTimeout(ctx.GetAnalysis());
    ServiceAnswer answer = AskService(
        ctx, "the similarity service cannot be asked: no Python interpreter runs", "the similarity service",
        [&](DataModuleCall& call, py::list items) {
            // Runs inside AskService with both locks held. A Python error raised here reaches the
            // second function below, which makes its text.
            return call.Import("tilmarex_client").attr("lookup")(m_endpoint, items, m_threshold, m_sslVerify, timeout);
        },
        [](const py::error_already_set& e) {
            const std::string text = PythonErrorLine(e);
            // A RuntimeError carries a finished text and is passed on unchanged; a ValueError with
            // the text "x" becomes "the similarity service failed: ValueError: x".
            return e.matches(PyExc_RuntimeError) ? text : "the similarity service failed: " + text;
        });
    // Reached only with an answer read to its end. When something above throws, the hits and
    // families of an earlier run remain untouched.
    SetMatches(std::move(answer.matches), std::move(answer.families));
}

TilmarexExternal::TilmarexExternal(Analysis& analysis, std::string provider, bool sslVerify)
    : Tilmarex(analysis), m_provider(std::move(provider)), m_sslVerify(sslVerify)
{
}

void TilmarexExternal::Compute(ComputeContext& ctx)
{
    if (m_provider.empty())
        throw std::runtime_error("no intelligence service was chosen for the similarity lookup");
    Analysis& analysis = ctx.GetAnalysis();
    const std::vector<IntelligenceService> services = analysis.GetIntelligenceServices();
    const int timeout = LookupTimeout(analysis);
    ServiceAnswer answer = AskService(
        ctx, "the intelligence service cannot be asked: no Python interpreter runs", m_provider,
        [&](DataModuleCall& call, py::list items) {
            // Stays empty when no service of the analysis has the provider's name; the question is
            // still put, just without settings. The dict is made here because it needs Python's
            // global lock.
            py::dict settings;
            for (const IntelligenceService& service : services)
                if (service.name == m_provider)
                    settings = SettingsToPython(service);
            // The package gets the folders as well as the name, and the items in the same form as
            // the online service, so ReadAnswer can read both answers.
            return call.Import("intelligence").attr("similarity")(call.DataDir(), call.UserDataDir(), m_provider, items,
                                                                  settings, m_sslVerify, timeout);
        },
        [&](const py::error_already_set& e) {
            // Unlike in the online form, the name of the provider is put in front of every error,
            // a RuntimeError included.
            return "the similarity lookup of " + m_provider + " failed: " + PythonErrorLine(e);
        });
    SetMatches(std::move(answer.matches), std::move(answer.families));
}

} // namespace zefra
