// A small analysis with one mapped region, for window tests that resolve
// addresses without running the engine.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

// 0x300 bytes of 0x90. One region: addresses 0x1000..0x10FF, file offsets
// 0x200..0x2FF, virtual addresses 0x401000..0x4010FF under the image base
// 0x400000.
inline std::shared_ptr<zefra::Analysis> MakeMappedAnalysis()
{
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(0x300, 0x90), L"sample", L"");
    auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
    auto mapping = std::make_shared<zefra::MappingAnnotation>(*analysis);
    mapping->SetImageBase(0x400000);
    EXPECT_TRUE(mapping->AddRegion(zefra::Region(0x1000, 0x100, 0x200, 0x100, 0x401000, true, L".text")));
    analysis->Annotate(mapping, false);
    return analysis;
}

} // namespace testsupport
