#include "engine/transform/transform.h"

#include "engine/core/environment.h"

namespace zefra {

// Skeleton: filled by the transform work.
struct Transformer::State {};

void TransformChain::Add(std::string name, std::vector<TransformValue> values, bool disabled)
{
    m_links.push_back({std::move(name), std::move(values), disabled});
}

std::string TransformChain::Serialize() const
{
    throw std::logic_error("not built yet");
}

TransformChain TransformChain::Deserialize(const std::string&)
{
    throw std::logic_error("not built yet");
}

Transformer::Transformer(const std::shared_ptr<AnalysisEnvironment>& environment)
    : m_environment(environment), m_state(std::make_unique<State>())
{
}

Transformer::~Transformer() = default;

std::vector<TransformInfo> Transformer::GetAvailableTransforms(bool)
{
    throw std::logic_error("not built yet");
}

std::vector<std::string> Transformer::GetUserErrors() const
{
    return {};
}

std::filesystem::path Transformer::GetUserTransformFile() const
{
    return {};
}

TransformInfo Transformer::GetTransform(const std::string& name)
{
    throw std::invalid_argument("unknown transform '" + name + "'");
}

std::string Transformer::Transform(const std::uint8_t*, std::size_t, const std::string&,
                                   const std::vector<TransformValue>&, const TransformLimits&)
{
    throw std::logic_error("not built yet");
}

std::string Transformer::ChainTransform(const std::uint8_t*, std::size_t, const TransformChain&,
                                        const TransformLimits&)
{
    throw std::logic_error("not built yet");
}

std::shared_ptr<Transformer> MakeTransformer(const std::shared_ptr<AnalysisEnvironment>& environment)
{
    return std::make_shared<Transformer>(environment);
}

} // namespace zefra
