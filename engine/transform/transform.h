// Byte transforms: a catalogue of named transforms (base64, XOR,
// decompression, text encodings, the user's own), each a Python class of the
// data folders' `transforms` package or of the user's
// "transforms/my_transforms.py", and chains of them.
//
// Threads: a Transformer may be used from several threads at once. The
// catalogue is cached behind its own mutex, so GetTransform and
// GetAvailableTransforms(false) never call into Python once the catalogue is
// loaded, and may run while another thread runs a transform. Loading the
// catalogue and running a transform call into Python: they take the
// environment's interpreter lock and then Python's global lock (the lock rule
// of engine/zefra.h), waiting for the first no longer than the calling
// thread's patience allows. Never call them from an engine worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zefra {

class AnalysisEnvironment;

// One parameter value, alternatives in this order: 0 boolean, 1 float,
// 2 signed 64-bit integer, 3 bytes, 4 wide text.
using TransformValue = std::variant<bool, float, std::int64_t, std::vector<std::uint8_t>, std::wstring>;

// One parameter of a transform's `run`, from its annotation and default.
struct TransformParameter {
    // Kinds: the annotation of the parameter in `run`.
    enum Kind : std::int32_t {
        FLAG = 0,    // bool                  -> boolean value
        INTEGER = 1, // int                   -> integer value
        NUMBER = 2,  // float                 -> float value (no editor in the dialog)
        BYTES = 3,   // bytes                 -> bytes value
        CODE = 4,    // transforms.base.Code  -> wide text value (Python source)
        CHOICE = 5,  // a list of str choices -> wide text value, one of the choices
    };
    std::string name;
    std::int32_t kind = FLAG;
    std::vector<std::string> choices; // CHOICE only
    TransformValue defaultValue;
};

// A catalogue entry.
struct TransformInfo {
    std::filesystem::path source; // the Python file of the class; empty for none
    std::string className;
    std::string name; // the catalogue key and label
    std::string category;
    std::string description;
    std::vector<std::shared_ptr<TransformParameter>> parameters;
    std::string icon; // an icon identifier ("wxART_VIEW_HEXA")
};

// An ordered list of links: a transform name and its values. A link with an
// empty name, or marked disabled, is a switched-off step: it is kept (with
// its values) and skipped. Chains given to a preview clear the names of
// switched-off steps; templates keep the name and mark them disabled, so that
// they load back as the same step, switched off.
class TransformChain {
public:
    struct Link {
        std::string name;
        std::vector<TransformValue> values;
        bool disabled = false;
        bool IsEnabled() const { return !disabled && !name.empty(); }
        bool operator==(const Link&) const = default;
    };

    void Add(std::string name, std::vector<TransformValue> values, bool disabled = false);
    const std::vector<Link>& GetLinks() const { return m_links; }
    std::vector<Link>& GetLinks() { return m_links; }
    bool IsEmpty() const { return m_links.empty(); }

    // A JSON text: {"version": 1, "links": [{"name": "...", "disabled":
    // true (only when set), "values":
    // [{"bool": true} | {"float": 1.5} | {"int": -3} | {"bytes": "00ff"} |
    // {"text": "..."}]}]}. Text is UTF-8; bytes are lower-case hex digits.
    std::string Serialize() const;
    // The chain of a text written by Serialize. Throws std::runtime_error
    // naming what is wrong for anything else (malformed JSON, an unknown
    // value kind, odd hex digits, a text that is not UTF-8, too deep, more
    // than kMaxLinks links).
    static TransformChain Deserialize(const std::string& text);

    // The most links a chain text may hold: far above any chain built by
    // hand, and few enough that showing one stays quick.
    static constexpr std::size_t kMaxLinks = 64;

    bool operator==(const TransformChain&) const = default;

private:
    std::vector<Link> m_links;
};

// Cancels a running transform or chain from any thread, without waiting: the
// chain stops before its next step, and a Python step is interrupted (at its
// next Python instruction; a long native call ends first).
class TransformCancel {
public:
    void Cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool IsCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

// What a run may use: the largest output of one step (0: no limit; a bigger
// output fails the step with "output of '<name>' is larger than the memory
// guard (<n> bytes)", and the decompressors stop at the limit rather than
// fill memory), and an optional cancel token.
struct TransformLimits {
    std::uint64_t maxOutput = 0;
    std::shared_ptr<TransformCancel> cancel;
};

// Thrown when a run was cancelled.
class TransformCancelled : public std::runtime_error {
public:
    TransformCancelled() : std::runtime_error("transform cancelled") {}
};

class Transformer {
public:
    // Keeps the environment by a weak reference (the environment owns its
    // transformer); null: every call into Python fails.
    explicit Transformer(const std::shared_ptr<AnalysisEnvironment>& environment);
    ~Transformer();
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;

    // The catalogue, in catalogue order: the built-in transforms, then the
    // user's. Loads it on first use; `reload` reads every source again.
    // Throws std::runtime_error when the built-in catalogue cannot be read
    // (no interpreter, a broken package), InterpreterBusy when the
    // interpreter lock did not come within the calling thread's patience
    // (core/environment.h). A user file that does not load (syntax or import
    // error, not a regular file, not done within 5 s: it runs off the
    // calling thread, which waits no longer) or a user class that is not a
    // valid transform is left out and reported by GetUserErrors; the
    // built-in transforms still load.
    std::vector<TransformInfo> GetAvailableTransforms(bool reload);
    // What the last load found wrong with the user's transforms, one text
    // per problem, each "<file>:<line>: <reason>"; empty when all is well.
    std::vector<std::string> GetUserErrors() const;
    // The user's transform file: "transforms/my_transforms.py" of the user
    // data folder; empty when no user data folder is set.
    std::filesystem::path GetUserTransformFile() const;

    // The entry of a name. Throws std::invalid_argument "unknown transform
    // '<name>'" for an unknown or empty name.
    TransformInfo GetTransform(const std::string& name);

    // Runs one transform over the bytes and returns its output. Missing
    // values take the parameters' defaults; a value of the wrong alternative
    // throws std::invalid_argument. A Python error throws std::runtime_error
    // with the error's own text ("<name>: <Type>: <message>"). A cancelled
    // run throws TransformCancelled.
    std::string Transform(const std::uint8_t* data, std::size_t size, const std::string& name,
                          const std::vector<TransformValue>& values, const TransformLimits& limits = {});
    // Runs the enabled links in order, each over the previous output.
    std::string ChainTransform(const std::uint8_t* data, std::size_t size, const TransformChain& chain,
                               const TransformLimits& limits = {});

private:
    struct State;
    std::weak_ptr<AnalysisEnvironment> m_environment;
    std::unique_ptr<State> m_state;
};

// The factory the engine installs (core/environment.h).
std::shared_ptr<Transformer> MakeTransformer(const std::shared_ptr<AnalysisEnvironment>& environment);

} // namespace zefra
