// Transform chain texts, as template files hold them (the user may have
// edited one): arbitrary text through the chain reader. A chain it accepts
// must be written back as a text that reads as the same chain.
#include "tests/fuzz/fuzz_target.h"

#include "engine/transform/transform.h"

#include <stdexcept>
#include <string>

QUORIX_FUZZ_TARGET(transform_chain)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    zefra::TransformChain chain;
    try {
        chain = zefra::TransformChain::Deserialize(text);
    } catch (const std::runtime_error&) {
        return 0; // a text the reader refuses says so; anything else escapes and fails
    }
    if (chain.GetLinks().size() > zefra::TransformChain::kMaxLinks)
        __builtin_trap();
    if (zefra::TransformChain::Deserialize(chain.Serialize()) != chain)
        __builtin_trap();
    return 0;
}
