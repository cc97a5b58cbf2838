// The 'DCMP' component: text files and their languages, and the function
// decompiler on hand-assembled x86 code, hostile code and the built fixtures
// (golden text inline and in golden/).
#include "engine/code/decompiler/lifter.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace decompiler_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

std::shared_ptr<Analysis> Analyse(std::vector<std::uint8_t> bytes, const std::wstring& name,
                                  const std::vector<std::pair<std::string, OptionValue>>& options = {})
{
    auto file = std::make_shared<FileBuffer>(std::move(bytes), name, L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    for (const auto& [key, value] : options)
        analysis->SetOption(key, value, key.size() > 6 && key.substr(key.size() - 6) == "_force");
    analysis->Run();
    return analysis;
}

std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Raw x86 code: a file of no known format analysed with a forced architecture.
std::shared_ptr<Analysis> Code(std::vector<std::uint8_t> code, int architecture = ARCH_AMD64,
                               std::vector<std::pair<std::string, OptionValue>> options = {})
{
    options.push_back({"architecture_force", std::int64_t{architecture}});
    return Analyse(std::move(code), L"code.bin", options);
}

std::wstring Render(const std::vector<DecompiledToken>& tokens)
{
    std::wstring out;
    for (const auto& t : tokens)
        out += t.kind == DecompiledToken::END_OF_LINE ? L"\n" : t.text;
    return out;
}

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

struct Result {
    bool ok = false;
    std::string text;
    std::vector<DecompiledToken> tokens;
};

Result DecompileAt(const std::shared_ptr<Analysis>& analysis, Address start)
{
    Result r;
    auto decompiler = std::dynamic_pointer_cast<FunctionDecompiler>(analysis->GetOrCreate<Decompiler>());
    if (!decompiler)
        return r;
    r.ok = decompiler->Decompile(start, r.tokens);
    r.text = Narrow(Render(r.tokens));
    return r;
}

int BraceBalance(const std::string& text)
{
    int depth = 0;
    for (char c : text) {
        depth += c == '{';
        depth -= c == '}';
        if (depth < 0)
            return -1;
    }
    return depth;
}

// ---- text files -------------------------------------------------------------

TEST(TextDecompiler, LanguageFromFirstLineNameAndContent)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* name;
        const char* language;
    } cases[] = {
        {L"#!/usr/bin/env python3\nprint(1)\n", L"run", "Python"},
        {L"#!/bin/sh\necho hi\n", L"x", "Bash"},
        {L"#!/usr/bin/pwsh\nWrite-Host 1\n", L"x", "Powershell"},
        {L"#!/usr/bin/node\nconsole.log(1)\n", L"x", "Javascript"},
        {L"anything", L"setup.PY", "Python"},
        {L"anything", L"macro.vbs", "VBA"},
        {L"anything", L"tool.au3", "AutoIT"},
        {L"anything", L"start.cmd", "Batch"},
        {L"anything", L"data.json", "Json"},
        {L"anything", L"a.ps1", "Powershell"},
        {L"anything", L"page.hta", "Html"},
        {L"anything", L"main.cpp", "C++"},
        {L"<?xml version=\"1.0\"?>\n<a/>", L"noext", "Xml"},
        {L"<!DOCTYPE html>\n<html></html>", L"noext", "Html"},
        {L"  {\"a\": [1, 2], \"b\": null}\n", L"noext", "Json"},
        {L"@echo off\nset A=1\n", L"noext", "Batch"},
        {L"Attribute VB_Name = \"M\"\nSub A()\nDim x\nEnd Sub\n", L"noext", "VBA"},
        {L"$env:TEMP\nWrite-Host \"x\"\nInvoke-Expression $a\n", L"noext", "Powershell"},
        {L"import os\nimport sys\ndef main():\n    pass\n", L"noext", "Python"},
        {L"#include <stdio.h>\nint main(void) { return 0; }\n", L"noext", "C++"},
        {L"Dear reader,\nthis is a letter.\n", L"letter.txt", ""},
        {L"[not json", L"noext", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextDecompiler::DetectLanguage(c.text, c.name), c.language) << Narrow(c.text);
    // Every name given is one the source view offers.
    const auto& names = TextDecompiler::GetLanguageNames();
    ASSERT_EQ(names.size(), 13u);
    for (const auto& c : cases)
        if (*c.language) {
            EXPECT_NE(std::find(names.begin(), names.end(), c.language), names.end()) << c.language;
        }
}

TEST(TextDecompiler, DecodesEncodings)
{
    const std::uint8_t utf16le[] = {0xFF, 0xFE, 'h', 0, 'i', 0, 0xAC, 0x20};
    EXPECT_EQ(TextDecompiler::DecodeText(utf16le, sizeof utf16le), L"hi\u20AC");
    const std::uint8_t utf16be[] = {0xFE, 0xFF, 0, 'o', 0, 'k', 0};
    EXPECT_EQ(TextDecompiler::DecodeText(utf16be, sizeof utf16be), L"ok"); // odd byte dropped
    const std::uint8_t utf8bom[] = {0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9};
    EXPECT_EQ(TextDecompiler::DecodeText(utf8bom, sizeof utf8bom), L"a\u00E9");
    const std::uint8_t latin1[] = {'c', 'a', 'f', 0xE9, '!'};
    EXPECT_EQ(TextDecompiler::DecodeText(latin1, sizeof latin1), L"caf\u00E9!");
    EXPECT_EQ(TextDecompiler::DecodeText(nullptr, 0), L"");
}

TEST(TextDecompiler, TextFileGetsTextComponent)
{
    auto analysis = Analyse(Bytes("#!/bin/bash\necho \"caf\xC3\xA9\"\n"), L"run.sh");
    ASSERT_TRUE(analysis->HasAnnotation(Decompiler::tag));
    auto text = std::dynamic_pointer_cast<TextDecompiler>(analysis->GetOrCreate<Decompiler>());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->GetLanguage(), "Bash");
    EXPECT_EQ(text->GetText(), L"#!/bin/bash\necho \"caf\u00E9\"\n");
    EXPECT_FALSE(std::dynamic_pointer_cast<FunctionDecompiler>(analysis->GetOrCreate<Decompiler>()));
}

TEST(TextDecompiler, DataWithoutCodeGetsNone)
{
    std::vector<std::uint8_t> noise(4096);
    std::mt19937 rng(7);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    noise[0] = 0; // no text
    auto analysis = Analyse(noise, L"noise.bin");
    EXPECT_FALSE(analysis->HasAnnotation(Decompiler::tag));
}

// ---- functions ----------------------------------------------------------------

TEST(FunctionDecompiler, StackFrameVariablesAndReturn)
{
    // push rbp; mov rbp, rsp; mov [rbp-4], edi; mov eax, [rbp-4]; add eax, 1;
    // pop rbp; ret
    auto analysis = Code({0x55, 0x48, 0x89, 0xE5, 0x89, 0x7D, 0xFC, 0x8B, 0x45, 0xFC, 0x83, 0xC0, 0x01, 0x5D, 0xC3});
    auto decompiler = std::dynamic_pointer_cast<FunctionDecompiler>(analysis->GetOrCreate<Decompiler>());
    ASSERT_TRUE(decompiler) << "a file with an architecture gets the function decompiler";
    const Result r = DecompileAt(analysis, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("(uint64_t rdi)"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("uint32_t local_C;"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("local_C = (uint32_t)rdi;"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("rax = local_C;"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("rax = (uint32_t)rax + 1;"), std::string::npos) << "a 32-bit addition\n" << r.text;
    EXPECT_NE(r.text.find("return rax;"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("rbp"), std::string::npos) << "frame set-up is not shown\n" << r.text;
    EXPECT_EQ(BraceBalance(r.text), 0);

    // Variable tokens carry their raw names and the instruction's address.
    bool found = false;
    for (const auto& t : r.tokens)
        if (t.kind == DecompiledToken::VARIABLE && t.text == L"local_C" && t.address == 4)
            found = true;
    EXPECT_TRUE(found);
    // The same function decompiles to the same tokens again.
    const Result again = DecompileAt(analysis, 0);
    EXPECT_EQ(again.text, r.text);
}

TEST(FunctionDecompiler, HideCastsOption)
{
    const std::vector<std::uint8_t> code = {0x55, 0x48, 0x89, 0xE5, 0x89, 0x7D, 0xFC, 0x8B,
                                            0x45, 0xFC, 0x83, 0xC0, 0x01, 0x5D, 0xC3};
    auto analysis = Code(code, ARCH_AMD64, {{"decomp_no_cast", true}});
    const Result r = DecompileAt(analysis, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("local_C = rdi;"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("(uint32_t)"), std::string::npos) << r.text;
    // Declarations keep their types: they are no casts.
    EXPECT_NE(r.text.find("uint32_t local_C;"), std::string::npos) << r.text;
}

TEST(FunctionDecompiler, IfElseAndLoops)
{
    // 0: cmp edi, 5; jle 10; mov eax, 1; jmp 15; 10: mov eax, 2; 15: ret
    const std::vector<std::uint8_t> ifElse = {0x83, 0xFF, 0x05, 0x7E, 0x07, 0xB8, 0x01, 0x00, 0x00, 0x00,
                                              0xEB, 0x05, 0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3};
    Result r = DecompileAt(Code(ifElse), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("if ((int32_t)rdi > 5) {"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("} else {"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("goto"), std::string::npos) << r.text;
    EXPECT_EQ(BraceBalance(r.text), 0) << r.text;

    // 0: xor eax, eax; 2: add eax, edi; dec edi; jnz 2; ret
    const std::vector<std::uint8_t> loop = {0x31, 0xC0, 0x01, 0xF8, 0xFF, 0xCF, 0x75, 0xFA, 0xC3};
    r = DecompileAt(Code(loop), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("do {"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("} while ((uint32_t)rdi != 0);"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("rax = 0;"), std::string::npos) << r.text;

    // A self-loop: 0: jmp 0
    r = DecompileAt(Code({0xEB, 0xFE}), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("while (true) {"), std::string::npos) << r.text;
    EXPECT_EQ(BraceBalance(r.text), 0) << r.text;
}

TEST(FunctionDecompiler, UnstructuredFlowBecomesGotos)
{
    // A loop with two ways in:
    // 0: test edi, edi; je 8; 4: inc eax; 6: jmp 10
    // 8: dec eax; 10: cmp eax, 100; jl 4 (into the loop's middle); ret
    const std::vector<std::uint8_t> code = {0x85, 0xFF, 0x74, 0x04, 0xFF, 0xC0, 0xEB, 0x02, 0xFF, 0xC8,
                                            0x83, 0xF8, 0x64, 0x7C, 0xF5, 0xC3};
    const Result r = DecompileAt(Code(code), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("goto label_"), std::string::npos) << r.text;
    // Every goto's label is written.
    for (std::size_t pos = r.text.find("goto label_"); pos != std::string::npos;
         pos = r.text.find("goto label_", pos + 1)) {
        const std::size_t end = r.text.find(';', pos);
        const std::string label = r.text.substr(pos + 5, end - pos - 5);
        EXPECT_NE(r.text.find(label + ":"), std::string::npos) << label << "\n" << r.text;
    }
    EXPECT_EQ(BraceBalance(r.text), 0) << r.text;
}

TEST(FunctionDecompiler, CallsWithArguments)
{
    // 32-bit: 0: push 2; push 1; call 13; add esp, 8; ret; 13: mov eax, [esp+4]; ret
    const std::vector<std::uint8_t> x86 = {0x6A, 0x02, 0x6A, 0x01, 0xE8, 0x04, 0x00, 0x00, 0x00,
                                           0x83, 0xC4, 0x08, 0xC3, 0x8B, 0x44, 0x24, 0x04, 0xC3};
    auto analysis = Code(x86, ARCH_X86);
    Result r = DecompileAt(analysis, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("eax = sub_D(1, 2);"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("esp"), std::string::npos) << r.text;
    r = DecompileAt(analysis, 13);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("(uint32_t arg_4)"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("eax = arg_4;"), std::string::npos) << r.text;

    // 64-bit System V: mov edi, 7; mov esi, 8; call 11; ret
    const std::vector<std::uint8_t> x64 = {0xBF, 0x07, 0x00, 0x00, 0x00, 0xBE, 0x08, 0x00, 0x00, 0x00,
                                           0xE8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0xC3};
    r = DecompileAt(Code(x64), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("rdi = 7;"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("rax = sub_10(rdi, rsi);"), std::string::npos) << r.text;
}

// A System V function of variable arguments saves the argument registers
// after its named ones in its prologue: those saves read no parameter, and
// a call to it passes what the caller sets (python3.11's PyLong_FromSize_t
// called _PyLong_New with six arguments, through a variadic _PyErr_Format).
TEST(FunctionDecompiler, VariadicSavesAreNoParameters)
{
    const std::vector<std::uint8_t> x64 = {
        0xBF, 0x01, 0x00, 0x00, 0x00,       // 0x00 mov edi, 1
        0xE8, 0x06, 0x00, 0x00, 0x00,       // 0x05 call 0x10
        0xC3,                               // 0x0a ret
        0xCC, 0xCC, 0xCC, 0xCC, 0xCC,       // 0x0b
        0x48, 0x83, 0xEC, 0x58,             // 0x10 sub rsp, 0x58
        0x48, 0x89, 0x74, 0x24, 0x08,       // 0x14 mov [rsp+8], rsi
        0x48, 0x89, 0x54, 0x24, 0x10,       // 0x19 mov [rsp+0x10], rdx
        0x48, 0x89, 0x4C, 0x24, 0x18,       // 0x1e mov [rsp+0x18], rcx
        0x4C, 0x89, 0x44, 0x24, 0x20,       // 0x23 mov [rsp+0x20], r8
        0x4C, 0x89, 0x4C, 0x24, 0x28,       // 0x28 mov [rsp+0x28], r9
        0x84, 0xC0,                         // 0x2d test al, al
        0x74, 0x04,                         // 0x2f je 0x35
        0x0F, 0x29, 0x04, 0x24,             // 0x31 movaps [rsp], xmm0
        0x48, 0x89, 0xF8,                   // 0x35 mov rax, rdi
        0x48, 0x83, 0xC4, 0x58,             // 0x38 add rsp, 0x58
        0xC3,                               // 0x3c ret
    };
    auto analysis = Code(x64);
    Result r = DecompileAt(analysis, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("rax = sub_10(rdi);"), std::string::npos) << r.text;
    r = DecompileAt(analysis, 0x10);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("sub_10(uint64_t rdi)"), std::string::npos) << r.text;
    // The same saves without the test of al: the registers are read.
    std::vector<std::uint8_t> plain = x64;
    plain[0x2d] = 0x90; // nop
    plain[0x2e] = 0x90;
    r = DecompileAt(Code(plain), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("rax = sub_10(rdi, rsi, rdx, rcx, r8, r9);"), std::string::npos) << r.text;
}

// A signed branch compares both sides as signed numbers (C compares an
// int32_t with a uint32_t unsigned: python3.11's
// PyBuffer_FillContiguousStrides), an unsigned one both unsigned.
TEST(FunctionDecompiler, ComparisonsTakeTheBranchsSignedness)
{
    struct Case {
        std::uint8_t jcc;
        const char* compare;
    };
    const Case cases[] = {
        {0x7E, "(int32_t)rdi > (int32_t)rax"},   // jle
        {0x7C, "(int32_t)rdi >= (int32_t)rax"},  // jl
        {0x76, "(uint32_t)rdi > (uint32_t)rax"}, // jbe
    };
    for (const Case& c : cases) {
        // cmp edi, eax; jcc 7; xor eax, eax; ret; 7: mov eax, 1; ret
        const std::vector<std::uint8_t> code = {0x39, 0xC7, c.jcc, 0x03, 0x31, 0xC0, 0xC3,
                                                0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};
        const Result r = DecompileAt(Code(code), 0);
        ASSERT_TRUE(r.ok);
        EXPECT_NE(r.text.find(c.compare), std::string::npos) << r.text;
    }
}

// A register a compare read and an instruction overwrites before the flags
// are read keeps its old value for the condition (winpthreads'
// _pthread_rel_time_in_ms: "cmp rbx, rdx; mov edx, 0; cmovb rax, rdx"
// showed "if (__cond_b)"); a compare whose flags nothing reads again needs no
// copy.
TEST(FunctionDecompiler, ConditionsKeepTheComparedValues)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> code;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"cmov after the compared register is cleared",
         {0x48, 0x89, 0xF8,                   // mov rax, rdi
          0x48, 0x29, 0xF0,                   // sub rax, rsi
          0x48, 0x39, 0xF7,                   // cmp rdi, rsi
          0xBE, 0x00, 0x00, 0x00, 0x00,       // mov esi, 0
          0x48, 0x0F, 0x42, 0xC6,             // cmovb rax, rsi
          0xC3},                              // ret
         {"old_rsi = rsi;\n    rsi = 0;\n    if (rdi < old_rsi) rax = rsi;", "uint64_t old_rsi;"},
         {"__cond"}},
        {"branch after both compared registers change",
         {0x39, 0xF7,                         // cmp edi, esi
          0x89, 0xF7,                         // mov edi, esi
          0xBE, 0x05, 0x00, 0x00, 0x00,       // mov esi, 5
          0x7C, 0x03,                         // jl +3
          0x31, 0xC0,                         // xor eax, eax
          0xC3,                               // ret
          0xB8, 0x01, 0x00, 0x00, 0x00,       // mov eax, 1
          0xC3},                              // ret
         {"old_rdi = rdi;", "old_rsi = rsi;", "(int32_t)old_rdi >= (int32_t)old_rsi"},
         {"__cond"}},
        {"setcc after a register compared through memory changes",
         {0x83, 0x3F, 0x00,                   // cmp dword [rdi], 0
          0x48, 0x8B, 0x7F, 0x08,             // mov rdi, [rdi+8]
          0x0F, 0x94, 0xC0,                   // sete al
          0xC3},                              // ret
         {"old_rdi = rdi;", "= *(uint32_t*)old_rdi == 0;"},
         {"__cond"}},
        {"flags set again before they are read",
         {0x48, 0x39, 0xF7,                   // cmp rdi, rsi
          0xBE, 0x00, 0x00, 0x00, 0x00,       // mov esi, 0
          0x48, 0x85, 0xFF,                   // test rdi, rdi
          0x48, 0x0F, 0x44, 0xC6,             // cmove rax, rsi
          0xC3},                              // ret
         {"if (rdi == 0) rax = rsi;"},
         {"old_", "__cond"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = DecompileAt(Code(c.code), 0);
        ASSERT_TRUE(r.ok);
        for (const char* text : c.present)
            EXPECT_NE(r.text.find(text), std::string::npos) << text << "\n" << r.text;
        for (const char* text : c.absent)
            EXPECT_EQ(r.text.find(text), std::string::npos) << text << "\n" << r.text;
    }
}

// A call of an imported function of a known prototype passes as many
// arguments as it takes: not the argument registers that hold other values
// at the call (rdx and r8 before GetSystemTimeAsFileTime, as in winpthreads'
// _pthread_rel_time_in_ms), nor fewer than it takes (CloseHandle of a
// parameter passed on unchanged, which makes it a parameter of the caller).
// Names carry the 32-bit underscore, the "A"/"W" of text variants, "@plt"
// and the stdcall byte count.
TEST(FunctionDecompiler, CallsOfKnownImportsTakeTheirPrototypesArguments)
{
    struct Case {
        const char* fixture;
        const wchar_t* function;
        std::vector<const char*> present;
    };
    const Case cases[] = {
        {"decompile-imports-x86_64.exe", L"rel_time_in_ms",
         {"GetSystemTimeAsFileTime(rcx);", "if (rbx < old_rdx) rax = rdx;"}},
        {"decompile-imports-x86_64.exe", L"close_it", {"close_it(uint64_t rcx)", "CloseHandle(rcx);"}},
        {"decompile-imports-i686.exe", L"_rel_time_in_ms", {"GetSystemTimeAsFileTime(local_"}},
        {"decompile-imports-i686.exe", L"_close_it", {"CloseHandle(local_"}},
    };
    std::map<std::string, std::shared_ptr<Analysis>> analyses;
    std::size_t checked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + Narrow(c.function));
        if (!fs::exists(buildpaths::Fixture(c.fixture)))
            continue;
        auto& analysis = analyses[c.fixture];
        if (!analysis) {
            analysis = std::make_shared<Analysis>(std::make_shared<CFile>(buildpaths::Fixture(c.fixture)), nullptr);
            analysis->Run();
        }
        Address start = kNoAddress;
        for (const auto& [at, f] : analysis->GetOrCreate<Functions>()->GetElements())
            if (f.GetName() == c.function)
                start = at;
        ASSERT_NE(start, kNoAddress);
        const Result r = DecompileAt(analysis, start);
        ASSERT_TRUE(r.ok);
        for (const char* text : c.present)
            EXPECT_NE(r.text.find(text), std::string::npos) << text << "\n" << r.text;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no MinGW fixture was built";

    const struct {
        const wchar_t* name;
        std::optional<std::size_t> count;
    } names[] = {
        {L"GetSystemTimeAsFileTime", 1}, {L"__imp_CloseHandle", 1}, {L"CreateFileW", 7}, {L"CreateFileA", 7},
        {L"CreateFile", std::nullopt},   {L"_free", 1},            {L"free@plt", 1},   {L"_Sleep@4", 1},
        {L"_MyOwn@12", 3},               {L"_exit", 1},            {L"printf", std::nullopt},
        {L"memcpy@GLIBC_2.14", 3},       {L"GetProcAddressW", std::nullopt}, {L"sub_401000", std::nullopt},
    };
    for (const auto& n : names)
        EXPECT_EQ(decompile::KnownArgumentCount(n.name), n.count) << Narrow(n.name);
}

TEST(FunctionDecompiler, RefusesWhatItCannotRead)
{
    // ARM code: refused with a reason in the log.
    auto arm = Code({0x1E, 0xFF, 0x2F, 0xE1}, ARCH_ARM);
    Result r = DecompileAt(arm, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.tokens.empty());
    bool logged = false;
    for (const auto& e : arm->GetLog())
        if (e.tag == Decompiler::tag && e.message.find("x86") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);

    // A start outside the file.
    auto x64 = Code({0xC3});
    r = DecompileAt(x64, 0x100000);
    EXPECT_FALSE(r.ok);
}

TEST(FunctionDecompiler, HostileCodeStaysBounded)
{
    // Random bytes from many starts: no crash, balanced output or a refusal.
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> noise(16384);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    noise[0] = 0x90; // keep it from being taken for text
    noise[1] = 0x00;
    for (int arch : {ARCH_AMD64, ARCH_X86}) {
        auto analysis = Code(noise, arch);
        for (Address start = 0; start < 4096; start += 61) {
            const Result r = DecompileAt(analysis, start);
            if (r.ok) {
                EXPECT_EQ(BraceBalance(r.text), 0) << "at " << start << "\n" << r.text;
            }
        }
    }

    // Overlapping instructions: jmp into the middle of a mov's immediate.
    // 0: mov eax, 0x90C3EBFE (the bytes FE EB C3 90); 5: jmp 2 (EB FB)
    const Result overlap = DecompileAt(Code({0xB8, 0xFE, 0xEB, 0xC3, 0x90, 0xEB, 0xFB}), 0);
    EXPECT_TRUE(overlap.ok);
    EXPECT_EQ(BraceBalance(overlap.text), 0);

    // A straight run longer than the instruction bound is refused.
    std::vector<std::uint8_t> run(2 * (FunctionDecompiler::kMaxInstructions + 10), 0x90);
    run[0] = 0x55; // push rbp: not text
    auto big = Code(run);
    const Result r = DecompileAt(big, 0);
    EXPECT_FALSE(r.ok);

    // Thousands of conditional branches: written with gotos, in bounded time.
    std::vector<std::uint8_t> branches;
    for (int i = 0; i < 6000; ++i) {
        const std::uint8_t step[] = {0x85, 0xC0, 0x74, 0x00}; // test eax, eax; je next
        branches.insert(branches.end(), step, step + 4);
    }
    branches.push_back(0xC3);
    const Result many = DecompileAt(Code(branches), 0);
    EXPECT_TRUE(many.ok);
    EXPECT_EQ(BraceBalance(many.text), 0);

    // Deeply nested ifs (every branch skips to the common end): nesting is
    // bounded, the rest is written with gotos.
    std::vector<std::uint8_t> nested;
    const int count = 1500;
    for (int i = 0; i < count; ++i) {
        const std::int32_t rel = (count - i - 1) * 8;
        const std::uint8_t step[] = {0x85, 0xC0, 0x0F, 0x84, std::uint8_t(rel), std::uint8_t(rel >> 8),
                                     std::uint8_t(rel >> 16), std::uint8_t(rel >> 24)};
        nested.insert(nested.end(), step, step + 8);
    }
    nested.push_back(0xC3);
    const Result deep = DecompileAt(Code(nested), 0);
    EXPECT_TRUE(deep.ok);
    EXPECT_EQ(BraceBalance(deep.text), 0);
    EXPECT_NE(deep.text.find("if ("), std::string::npos);
}

// ---- fixtures -------------------------------------------------------------------

using buildpaths::Fixture;

TEST(FunctionDecompiler, DecompilesEveryFunctionOfTheFixtures)
{
    int checked = 0;
    for (const char* name : {"sample-native.elf", "sample-x86_64.exe", "sample-i686.exe"}) {
        if (!fs::exists(Fixture(name)))
            continue;
        auto file = std::make_shared<CFile>(Fixture(name));
        auto analysis = std::make_shared<Analysis>(file, nullptr);
        analysis->Run();
        auto decompiler = std::dynamic_pointer_cast<FunctionDecompiler>(analysis->GetOrCreate<Decompiler>());
        ASSERT_TRUE(decompiler) << name;
        std::vector<Address> starts;
        if (analysis->GetEntryPoint() != kNoAddress)
            starts.push_back(analysis->GetEntryPoint());
        for (const auto& [start, f] : analysis->GetOrCreate<Functions>()->GetElements())
            starts.push_back(start);
        ASSERT_FALSE(starts.empty()) << name;
        for (Address start : starts) {
            std::vector<DecompiledToken> tokens;
            ASSERT_TRUE(decompiler->Decompile(start, tokens)) << name << " at " << start;
            const std::string text = Narrow(Render(tokens));
            EXPECT_EQ(BraceBalance(text), 0) << name << "\n" << text;
            EXPECT_FALSE(text.empty()) << name;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no fixture was built";
}

// ---- golden output ----------------------------------------------------------------

// The decompiled text of the fixture's small functions (tests/fixtures/
// decompile.c, built by the system's compilers), each checked by hand
// against its disassembly: arguments passed on unchanged reach the call
// (System V, Microsoft x64 and the stack), a call through a pointer is
// "(*p)()", the compare before "sbb" is the condition it reads, 32-bit
// arithmetic stays 32-bit, a global is read and written by its name, and a
// switch's jump table names its cases.
TEST(FunctionDecompiler, GoldenOutputOfTheFixtureFunctions)
{
    struct Case {
        const char* fixture;
        const wchar_t* function;
        const char* text;
    } cases[] = {
        {"decompile-native.elf", L"twice", R"(uint64_t twice(uint64_t rdi)
{
    uint64_t rax;

    rax = (uint32_t)(rdi + rdi);
    return rax;
}
)"},
        {"decompile-native.elf", L"pass_on", R"(uint64_t pass_on(uint64_t rdi)
{
    uint64_t rax;

    rax = twice(rdi);
    rax = (uint32_t)rax + 1;
    return rax;
}
)"},
        {"decompile-native.elf", L"call_pointer", R"(uint64_t call_pointer(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;

    rax = rdi;
    rdi = (uint32_t)rsi;
    rax = (*rax)(rdi);
    rax = (uint32_t)(rax + (rax * 2));
    return rax;
}
)"},
        {"decompile-native.elf", L"all_ones_if_zero", R"(uint64_t all_ones_if_zero(uint64_t rdi)
{
    uint64_t rax;

    rax = -(rdi < 1);
    return rax;
}
)"},
        {"decompile-native.elf", L"mix", R"(uint64_t mix(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;

    rax = (uint32_t)(rsi + (rsi * 4));
    rax = (uint32_t)(rax + (rdi * 8));
    return rax;
}
)"},
        {"decompile-native.elf", L"bump", R"(uint64_t bump(uint64_t rdi)
{
    uint64_t rax;

    rax = (uint32_t)rdi;
    rax = (uint32_t)rax + counter;
    counter = (uint32_t)rax;
    return rax;
}
)"},
        {"decompile-native.elf", L"classify", R"(uint64_t classify(uint64_t rdi)
{
    uint64_t rax;
    uint64_t rdx;

    if ((uint32_t)rdi <= 7) {
        rdi = (uint32_t)rdi;
        rdx = 0x2004;
        rax = *(int32_t*)(rdx + (rdi * 4));
        rax += rdx;
        goto *rax;  /* one of label_118E, label_11BE, label_1194, label_119A, label_11A0, label_11A6, label_11AC, label_11B2 */
    label_118E:
        rax = 0xA;
        return rax;
    label_1194:
        rax = 0x20;
        return rax;
    label_119A:
        rax = 0x2B;
        return rax;
    label_11A0:
        rax = 0x36;
        return rax;
    label_11A6:
        rax = 0x41;
        return rax;
    label_11AC:
        rax = 0x4C;
        return rax;
    label_11B2:
        rax = 0x57;
        return rax;
    }
    rax = -1;
    return rax;
label_11BE:
    rax = 0x15;
    return rax;
}
)"},
        {"decompile-i686.exe", L"_pass_on", R"(uint32_t _pass_on(uint32_t arg_4)
{
    uint32_t local_4;
    uint32_t eax;

    eax = arg_4;
    local_4 = eax;
    eax = _twice(local_4);
    eax += 1;
    return eax;
}
)"},
        {"decompile-i686.exe", L"_call_pointer", R"(uint32_t _call_pointer(uint32_t arg_4, uint32_t arg_8)
{
    uint32_t local_1C;
    uint32_t eax;

    eax = arg_8;
    local_1C = eax;
    eax = (*arg_4)(local_1C);
    eax = eax + (eax * 2);
    return eax;
}
)"},
        {"decompile-i686.exe", L"_all_ones_if_zero", R"(uint32_t _all_ones_if_zero(uint32_t arg_4)
{
    uint32_t eax;

    eax = -(arg_4 < 1);
    return eax;
}
)"},
        {"decompile-i686.exe", L"_bump", R"(uint32_t _bump(uint32_t arg_4)
{
    uint32_t eax;

    eax = _counter;
    eax += arg_4;
    _counter = eax;
    return eax;
}
)"},
        {"decompile-x86_64.exe", L"pass_on", R"(uint64_t pass_on(uint64_t rcx)
{
    uint64_t rax;

    rax = twice(rcx);
    rax = (uint32_t)rax + 1;
    return rax;
}
)"},
        {"decompile-x86_64.exe", L"call_pointer", R"(uint64_t call_pointer(uint64_t rcx, uint64_t rdx)
{
    uint64_t rax;

    rax = rcx;
    rcx = (uint32_t)rdx;
    rax = (*rax)(rcx);
    rax = (uint32_t)(rax + (rax * 2));
    return rax;
}
)"},
        {"decompile-x86_64.exe", L"all_ones_if_zero", R"(uint64_t all_ones_if_zero(uint64_t rcx)
{
    uint64_t rax;

    rax = (uint32_t)-((uint32_t)rcx < 1);
    return rax;
}
)"},
    };
    std::map<std::string, std::shared_ptr<Analysis>> analyses;
    std::size_t checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + Narrow(c.function));
        if (!fs::exists(Fixture(c.fixture)))
            continue;
        auto& analysis = analyses[c.fixture];
        if (!analysis) {
            analysis = std::make_shared<Analysis>(std::make_shared<CFile>(Fixture(c.fixture)), nullptr);
            analysis->Run();
        }
        const Function* function = nullptr;
        for (const auto& [start, f] : analysis->GetOrCreate<Functions>()->GetElements())
            if (f.GetName() == c.function)
                function = &f;
        ASSERT_NE(function, nullptr);
        const Result r = DecompileAt(analysis, function->GetStart());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.text, c.text);
        ++checked;
    }
    EXPECT_GT(checked, 0u) << "no fixture was built";
}

// The functions of the assembly fixtures (tests/fixtures/decompile_x64.S and
// decompile_x86.S), each against its golden file golden/<fixture>/<function>.c,
// checked by hand against objdump -d: a tail call passes the argument
// registers set before its jump and those its callee reads; a one-operand mul
// or imul writes its product to the pair of its operand's size (rdx:rax,
// edx:eax, dx:ax; ax for bytes), whose halves the next statements read; an
// argument register first read after a branch is a parameter; a register
// pushed only to align the stack is neither a parameter nor an argument of
// the call after it.
TEST(FunctionDecompiler, GoldenFilesOfTheAssemblyFixtures)
{
    const fs::path golden = fs::path(buildpaths::SourceDir()) / "tests" / "engine" / "code" / "golden";
    std::size_t checked = 0;
    for (const auto& dir : fs::directory_iterator(golden)) {
        if (!dir.is_directory())
            continue;
        const std::string fixture = dir.path().filename().string();
        if (!fs::exists(Fixture(fixture.c_str())))
            continue;
        auto analysis = std::make_shared<Analysis>(std::make_shared<CFile>(Fixture(fixture.c_str())), nullptr);
        analysis->Run();
        std::map<std::wstring, Address> starts;
        for (const auto& [start, f] : analysis->GetOrCreate<Functions>()->GetElements())
            starts[f.GetName()] = start;
        for (const auto& file : fs::directory_iterator(dir.path())) {
            const std::string function = file.path().stem().string();
            SCOPED_TRACE(fixture + " " + function);
            std::ifstream in(file.path(), std::ios::binary);
            const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto it = starts.find(std::wstring(function.begin(), function.end()));
            ASSERT_NE(it, starts.end()) << "no function of that name";
            const Result r = DecompileAt(analysis, it->second);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.text, expected);
            ++checked;
        }
    }
    if (checked == 0)
        GTEST_SKIP() << "no assembly fixture was built";
}

} // namespace

} // namespace decompiler_test
