/*
 * Turns the text of a C header into named field descriptions laid out as on x86-64. ParseHeader
 * lexes and preprocesses the text and hands the tokens to Parser, which reads one declaration at a
 * time and builds a graph of shared CType objects, each with its size, alignment and, once
 * complete, its field. Structure and union bodies are collected first and laid out at their
 * closing brace, under the packing in force there. Tags, typedefs and enumerators gather in the
 * parser's maps as they are read, so a name has to be declared before its use as a type or
 * constant. Definitions are also queued in order, and after the last token the queue is filtered
 * into the result.
 */
#include "engine/types/cparse.h"

#include "engine/core/structure.h"
#include "engine/types/cfields.h"
#include "engine/types/cpreprocess.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace zefra::ctypes {

namespace {

// How deep types may nest (the field graph the views walk), and how large a
// type may be.
constexpr int kMaxTypeDepth = 32;
// Sizes are also counted in bits during layout. 2^40 bytes are 2^43 bits, so the layout arithmetic
// stays far below the range of 64 bits as long as this limit is checked after each member.
constexpr std::uint64_t kMaxTypeSize = std::uint64_t{1} << 40;

// ---------------------------------------------------------------- types

enum class TypeKind { Void, Integer, Float, Bool, Enum, Struct, Union, Pointer, Array };

struct CType;
using TypePtr = std::shared_ptr<CType>;

// Types are compared by object, not by content, and are shared through TypePtr. A tagged type is
// created incomplete and filled in place later, so a typedef or pointer that took it early sees
// the finished type through the same object.
struct CType {
    TypeKind kind = TypeKind::Void;
    // The tag of a structure, union or enum (empty when anonymous), or the
    // spelling of a basic type.
    std::string name;
    // In bytes. It stays 0 while a type is incomplete, so users test `complete` before they read
    // it.
    std::uint64_t size = 0;
    std::uint64_t align = 1;
    bool isSigned = false;
    // Plain char (and its typedefs): arrays of it are text.
    bool plainChar = false;
    // True by default, so code that creates void or a tagged type has to clear it. An anonymous
    // enum keeps the default, as nothing can refer to it before its end.
    bool complete = true;
    // Between the braces of its definition.
    bool defining = false;
    // Pointer target or array element.
    TypePtr element;
    // The names of a structure's or union's members, those of anonymous
    // members included, and their lines.
    std::vector<std::pair<std::string, int>> memberNames;
    // Null for void and for types not yet defined. Defined() leaves out types without one.
    FieldPtr field;
    // Levels of the field graph below and including this type: 1 for a basic type, one more than
    // the deepest part for an aggregate or array. SetDepth enforces the limit.
    int depth = 1;
};

std::string Describe(const CType& t)
{
    switch (t.kind) {
    case TypeKind::Struct: return t.name.empty() ? "anonymous struct" : "struct " + t.name;
    case TypeKind::Union: return t.name.empty() ? "anonymous union" : "union " + t.name;
    case TypeKind::Enum: return t.name.empty() ? "anonymous enum" : "enum " + t.name;
    case TypeKind::Pointer: return "pointer";
    case TypeKind::Array: return "array";
    default: return t.name;
    }
}

// Sizes other than 1, 2 and 4 get the 8-byte field, so callers pass only 1, 2, 4 or 8.
FieldPtr IntegerField(std::uint64_t size, bool isSigned)
{
    switch (size) {
    case 1: return isSigned ? FieldPtr(std::make_shared<S8Field>()) : FieldPtr(std::make_shared<U8Field>());
    case 2: return isSigned ? FieldPtr(std::make_shared<S16Field>()) : FieldPtr(std::make_shared<U16Field>());
    case 4: return isSigned ? FieldPtr(std::make_shared<S32Field>()) : FieldPtr(std::make_shared<U32Field>());
    default: return isSigned ? FieldPtr(std::make_shared<S64Field>()) : FieldPtr(std::make_shared<U64Field>());
    }
}

// The smallest multiple of `align` that is not below `v`: RoundUp(13, 8) is 20 / 8 * 8 = 16.
// `align` must not be 0.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t align)
{
    return (v + align - 1) / align * align;
}

// The basic types, one object each, so that typedefs of one type compare equal.
class BasicTypes {
public:
    BasicTypes()
    {
        // Void is incomplete for good. That alone makes members, arrays and sizeof of void fail,
        // and gives `void*` no target field.
        m_void = std::make_shared<CType>();
        m_void->name = "void";
        m_void->complete = false;
        // Make sets a field only for integers, so _Bool, float and double get theirs here.
        m_bool = Make(TypeKind::Bool, "_Bool", 1, false);
        m_bool->field = std::make_shared<U8Field>();
        // Plain char is a different object from "signed char", although both are signed and one
        // byte. Only this one carries plainChar, so an array of signed char remains an array of
        // numbers.
        m_char = Make(TypeKind::Integer, "char", 1, true);
        m_char->plainChar = true;
        m_float = Make(TypeKind::Float, "float", 4, true);
        m_float->field = std::make_shared<FloatField>();
        m_double = Make(TypeKind::Float, "double", 8, true);
        m_double->field = std::make_shared<DoubleField>();
        static const char* const kNames[2][4] = {{"unsigned char", "unsigned short", "unsigned int", "unsigned long"},
                                                 {"signed char", "short", "int", "long"}};
        // Row 1 is signed, row 0 unsigned. Column k has 2^k bytes, in the order of kNames, and
        // Integer() relies on the same indexes.
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k)
                m_integers[s][k] = Make(TypeKind::Integer, kNames[s][k], std::uint64_t{1} << k, s == 1);
        // As large as long but a distinct object, so a typedef name given to both long and long
        // long is a conflict.
        m_longLong[0] = Make(TypeKind::Integer, "unsigned long long", 8, false);
        m_longLong[1] = Make(TypeKind::Integer, "long long", 8, true);
        // Has to come after m_integers and m_bool are filled, since the map copies their pointers.
        // int64_t and size_t share the objects of long and unsigned long, wchar_t that of int.
        m_named = {{"int8_t", Integer(1, true)},    {"uint8_t", Integer(1, false)},   {"int16_t", Integer(2, true)},
                   {"uint16_t", Integer(2, false)}, {"int32_t", Integer(4, true)},    {"uint32_t", Integer(4, false)},
                   {"int64_t", Integer(8, true)},   {"uint64_t", Integer(8, false)},  {"intptr_t", Integer(8, true)},
                   {"uintptr_t", Integer(8, false)}, {"size_t", Integer(8, false)},   {"ssize_t", Integer(8, true)},
                   {"wchar_t", Integer(4, true)},   {"bool", m_bool}};
    }

    TypePtr Void() const { return m_void; }
    TypePtr Bool() const { return m_bool; }
    TypePtr Char() const { return m_char; }
    TypePtr Float() const { return m_float; }
    TypePtr Double() const { return m_double; }
    TypePtr LongLong(bool isSigned) const { return m_longLong[isSigned ? 1 : 0]; }
    TypePtr Integer(std::uint64_t size, bool isSigned) const
    {
        const int k = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
        return m_integers[isSigned ? 1 : 0][k];
    }
    // A built-in typedef name (int8_t.. wchar_t, bool), or null.
    TypePtr Named(const std::string& name) const
    {
        const auto it = m_named.find(name);
        return it == m_named.end() ? nullptr : it->second;
    }

private:
    static TypePtr Make(TypeKind kind, const char* name, std::uint64_t size, bool isSigned)
    {
        auto t = std::make_shared<CType>();
        t->kind = kind;
        t->name = name;
        t->size = size;
        t->align = size;
        t->isSigned = isSigned;
        if (kind == TypeKind::Integer)
            t->field = IntegerField(size, isSigned);
        return t;
    }

    TypePtr m_void, m_bool, m_char, m_float, m_double;
    TypePtr m_integers[2][4];
    TypePtr m_longLong[2];
    std::map<std::string, TypePtr> m_named;
};

// ---------------------------------------------------------------- parser

struct MemberDecl {
    std::string name;
    TypePtr type;
    bool bitField = false;
    // In bits. 0 stands for ":0", which takes no storage and only moves the next bit field of a
    // structure.
    std::uint64_t width = 0;
    // An anonymous structure or union whose members belong to this one.
    bool anonymous = false;
    int line = 0;
};

// A bit field as laid out: its bits from the start of the structure.
struct PlacedBits {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t width = 0;
    // GCC began a new storage unit for it (it would have crossed one, or a
    // zero-width bit field came before).
    bool newUnit = false;
    TypePtr type;
};

struct Specifiers {
    TypePtr type;
    bool isTypedef = false;
    // A structure or union without a tag, defined here.
    bool anonymousAggregate = false;
    int line = 0;
};

// One step of a declarator: a pointer, or else an array of `count` elements.
struct DeclaratorOp {
    bool pointer = false;
    std::uint64_t count = 0;
    int line = 0;
};

// A recursive-descent parser with one token of lookahead. Errors go through m_fail, which must not
// return: Identifier, for one, dereferences its iterator right after the check. There is no
// recovery, so the first error ends the parse.
class Parser : private ExprSource {
public:
    // The tokens must end with one of kind End, because Peek does not test m_pos against the size.
    // `fail` is held by reference and has to outlive the parser.
    Parser(std::vector<Token> tokens, const Failure& fail) : m_tokens(std::move(tokens)), m_fail(fail) {}

    std::vector<DefinedType> Run()
    {
        while (Peek().kind != Kind::End) {
            if (Is(Peek(), ";")) {
                Next();
                continue;
            }
            TopLevelDeclaration();
        }
        return Defined();
    }

private:
    // RAII count of the parser's recursion.
    class Depth {
    public:
        // Guards the functions that can call themselves through nested bodies or parentheses, so
        // that deep input ends in a message and not in a stack overflow. Constant() passes the
        // same counter to Evaluate.
        Depth(Parser& parser, int line) : m_parser(parser)
        {
            if (++m_parser.m_depth > kMaxRecursion)
                m_parser.m_fail(line, "declarations nested too deeply");
        }
        ~Depth() { --m_parser.m_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        Parser& m_parser;
    };

    struct Definition {
        std::string name;
        TypePtr type;
        int line = 0;
    };

    // ---- tokens

    const Token& Peek() override
    {
        while (m_tokens[m_pos].kind == Kind::Pragma)
            ApplyPragma(m_tokens[m_pos++]);
        return m_tokens[m_pos];
    }

    Token Next() override
    {
        const Token& t = Peek();
        // The end token is never consumed. Any number of further calls return it again, and m_pos
        // stays within the vector.
        if (t.kind == Kind::End)
            return t;
        return m_tokens[m_pos++];
    }

    void Expect(const char* punct)
    {
        const Token& t = Peek();
        if (!Is(t, punct))
            m_fail(t.line, std::string("expected '") + punct + "'" + Before(t));
        Next();
    }

    static std::string Before(const Token& t)
    {
        return t.kind == Kind::End ? " at end of file" : " before '" + t.text + "'";
    }

    void ApplyPragma(const Token& t)
    {
        // A reset clears the current packing but leaves the pushed values, so a later pop still
        // restores one of them.
        if (t.text == "reset") {
            m_pack = 0;
        } else if (t.text == "set") {
            m_pack = t.value;
        } else if (t.text == "push" || t.text == "push-set") {
            if (m_packStack.size() > 1024)
                m_fail(t.line, "#pragma pack pushed too often");
            // The old packing is saved before a push-set replaces it. With 4 in force, push-set 1
            // followed by a pop gives 4 again.
            m_packStack.push_back(m_pack);
            if (t.text == "push-set")
                m_pack = t.value;
        } else if (!m_packStack.empty()) {
            // A pop with nothing pushed leaves the packing as it is.
            m_pack = m_packStack.back();
            m_packStack.pop_back();
        }
    }

    // ---- expressions

    Value Identifier(const Token& t) override
    {
        // Only enumerators are known here. ParseEnum stores each one as soon as it is read, so a
        // later enumerator of the same list can use it.
        const auto it = m_constants.find(t.text);
        if (it == m_constants.end())
            m_fail(t.line, "'" + t.text + "' is not a constant");
        return Value{static_cast<std::uint64_t>(it->second), false};
    }

    Value SizeOf(const Token& at) override
    {
        // Takes a type in parentheses, not an expression. The declarator is parsed as abstract, so
        // `sizeof(int*[4])` gives 32, and a name in it is an error.
        Expect("(");
        const Specifiers specs = ParseSpecifiers(false);
        std::string name;
        const TypePtr type = ParseDeclarator(specs.type, name, true);
        if (!name.empty())
            m_fail(at.line, "expected a type name in sizeof");
        Expect(")");
        if (!type->complete)
            m_fail(at.line, "invalid application of sizeof to incomplete type '" + Describe(*type) + "'");
        return Value{type->size, true};
    }

    Value Constant()
    {
        return Evaluate(*this, m_fail, m_depth);
    }

    // ---- declarations

    void TopLevelDeclaration()
    {
        const Specifiers specs = ParseSpecifiers(true);
        // A declaration such as `struct A { ... };` ends here. ParseAggregate or ParseEnum has
        // already recorded the type, so nothing is left to do.
        if (Is(Peek(), ";")) {
            Next();
            return;
        }
        if (!specs.isTypedef)
            m_fail(specs.line, "only types can be declared here, not objects or functions");
        // All declarators of one typedef start from the same specs.type: `typedef struct S { ... }
        // A, *B;` makes A the structure itself and B a new pointer type over it.
        for (;;) {
            std::string name;
            const int line = Peek().line;
            const TypePtr type = ParseDeclarator(specs.type, name, false);
            DeclareTypedef(name, type, line);
            if (Is(Peek(), ",")) {
                Next();
                continue;
            }
            Expect(";");
            return;
        }
    }

    void DeclareTypedef(const std::string& name, const TypePtr& type, int line)
    {
        // A name may be repeated if it leads to the same type object: `typedef int A;` twice
        // passes, as both give the one int object. Only the first declaration is recorded.
        const auto it = m_typedefs.find(name);
        if (it != m_typedefs.end() && it->second != type)
            m_fail(line, "conflicting types for '" + name + "'");
        if (m_constants.count(name))
            m_fail(line, "'" + name + "' redeclared as a different kind of symbol");
        if (it == m_typedefs.end()) {
            m_typedefs[name] = type;
            m_defined.push_back({name, type, line});
        }
    }

    TypePtr LookupTypedef(const std::string& name) const
    {
        // Typedefs of the text come before the built-in names, so a header may declare its own
        // uint32_t.
        const auto it = m_typedefs.find(name);
        if (it != m_typedefs.end())
            return it->second;
        return m_basic.Named(name);
    }

    Specifiers ParseSpecifiers(bool allowTypedef)
    {
        static const std::set<std::string> kBasic = {"void",   "char",     "short", "int",    "long",
                                                     "signed", "unsigned", "float", "double", "_Bool"};
        static const std::set<std::string> kQualifiers = {"const", "volatile", "restrict"};
        static const std::set<std::string> kStorage = {"static", "extern", "register", "auto", "inline"};
        Specifiers specs;
        specs.line = Peek().line;
        // Keywords are counted, not matched in sequence, so `long unsigned int long` means the
        // same as `unsigned long long`.
        std::map<std::string, int> counts;
        bool any = false;
        for (;;) {
            const Token& t = Peek();
            if (t.kind != Kind::Ident)
                break;
            if (t.text == "typedef") {
                if (!allowTypedef || specs.isTypedef)
                    m_fail(t.line, "unexpected 'typedef'");
                specs.isTypedef = true;
                Next();
            } else if (kQualifiers.count(t.text)) {
                Next();
            } else if (kStorage.count(t.text)) {
                m_fail(t.line, "'" + t.text + "' is not supported in a type file");
            } else if (kBasic.count(t.text)) {
                // Catches a basic keyword after a structure, an enum or a typedef name, as in
                // `struct A int x;`.
                if (specs.type)
                    m_fail(t.line, "two or more data types in declaration");
                ++counts[t.text];
                any = true;
                Next();
            } else if (t.text == "struct" || t.text == "union" || t.text == "enum") {
                if (specs.type || any)
                    m_fail(t.line, "two or more data types in declaration");
                if (t.text == "enum") {
                    specs.type = ParseEnum();
                } else {
                    bool anonymous = false;
                    specs.type = ParseAggregate(anonymous);
                    specs.anonymousAggregate = anonymous;
                }
            } else if (!specs.type && !any && LookupTypedef(t.text)) {
                // A typedef name is taken as the type only while no type has been seen. After that
                // it is the name being declared: in `typedef unsigned int uint32_t;` the last word
                // breaks the loop and goes to the declarator.
                specs.type = LookupTypedef(t.text);
                Next();
            } else {
                break;
            }
        }
        if (!specs.type && !any) {
            const Token& t = Peek();
            if (t.kind == Kind::Ident)
                m_fail(t.line, "unknown type name '" + t.text + "'");
            m_fail(t.line, "expected a type" + Before(t));
        }
        if (!specs.type)
            specs.type = Combine(counts, specs.line);
        return specs;
    }

    // The basic type that a set of keywords names.
    TypePtr Combine(const std::map<std::string, int>& counts, int line)
    {
        // Gives 0 for a keyword that did not occur, so the counts below also serve as conditions.
        auto n = [&](const char* k) {
            const auto it = counts.find(k);
            return it == counts.end() ? 0 : it->second;
        };
        for (const auto& [keyword, count] : counts) {
            if (count > 1 && keyword != "long")
                m_fail(line, "duplicate '" + keyword + "'");
        }
        const int longs = n("long");
        if (longs > 2)
            m_fail(line, "'long long long' is too long");
        if (n("signed") && n("unsigned"))
            m_fail(line, "both 'signed' and 'unsigned' in declaration specifiers");
        const bool sign = n("signed") || n("unsigned");
        // Counts the base types that exclude each other, with `long long` as one. `int` is left
        // out because it may accompany short and long: `short int` gives 1, `short long` gives 2
        // and is refused.
        const int others = n("void") + n("_Bool") + n("float") + n("double") + n("char") + n("short") + (longs ? 1 : 0);
        auto invalid = [&]() { m_fail(line, "invalid combination of type specifiers"); };
        // These stand alone. Counts has one entry per distinct keyword, so a second entry, even
        // `int` or `signed`, is an error.
        if (n("void") || n("_Bool") || n("float")) {
            if (counts.size() != 1)
                invalid();
            return n("void") ? m_basic.Void() : n("_Bool") ? m_basic.Bool() : m_basic.Float();
        }
        if (n("double")) {
            if (longs)
                m_fail(line, "long double is not supported");
            if (counts.size() != 1)
                invalid();
            return m_basic.Double();
        }
        if (n("char")) {
            if (others != 1 || n("int"))
                invalid();
            // With an explicit sign the result is a one-byte number type. Without one it is plain
            // char, whose arrays become text.
            return sign ? m_basic.Integer(1, n("signed") != 0) : m_basic.Char();
        }
        if (n("short")) {
            if (others != 1)
                invalid();
            return m_basic.Integer(2, !n("unsigned"));
        }
        // Only int, long and the sign keywords can be left here, so the number of longs decides
        // the type: `unsigned` alone gives 4 bytes, `unsigned long` 8.
        if (longs == 2)
            return m_basic.LongLong(!n("unsigned"));
        return m_basic.Integer(longs ? 8 : 4, !n("unsigned"));
    }

    TypePtr ParseAggregate(bool& anonymous)
    {
        const Token keyword = Next();
        const TypeKind kind = keyword.text == "struct" ? TypeKind::Struct : TypeKind::Union;
        Depth depth(*this, keyword.line);
        std::string tag;
        if (Peek().kind == Kind::Ident)
            tag = Next().text;
        const bool defines = Is(Peek(), "{");
        if (tag.empty() && !defines)
            m_fail(Peek().line, "expected '{'" + Before(Peek()));
        // The tag is entered before the body is parsed, so that `struct Node { struct Node* next;
        // };` finds its own, still incomplete, type. The result is null only for an anonymous
        // aggregate.
        TypePtr type = tag.empty() ? nullptr : Tag(tag, kind, keyword.line);
        if (!defines)
            return type;
        if (!type) {
            type = std::make_shared<CType>();
            type->kind = kind;
            type->complete = false;
        } else if (type->complete || type->defining) {
            // Testing `defining` as well as `complete` catches a second definition nested inside
            // the first, when the type is not complete yet.
            m_fail(keyword.line, "redefinition of '" + Describe(*type) + "'");
        }
        anonymous = tag.empty();
        type->defining = true;
        ParseBody(type, keyword.line);
        type->defining = false;
        // Recorded after the body, so a tagged type defined inside this one comes earlier in
        // m_defined.
        if (!tag.empty())
            m_defined.push_back({tag, type, keyword.line});
        return type;
    }

    // The type of a tag, made incomplete when it is new.
    TypePtr Tag(const std::string& tag, TypeKind kind, int line)
    {
        // Structures, unions and enums share one set of tags with a single scope, which covers
        // tags first seen inside a body too. `struct A` after `enum A` is therefore an error.
        const auto it = m_tags.find(tag);
        if (it != m_tags.end()) {
            if (it->second->kind != kind)
                m_fail(line, "'" + tag + "' defined as wrong kind of tag");
            return it->second;
        }
        auto type = std::make_shared<CType>();
        type->kind = kind;
        type->name = tag;
        type->complete = false;
        m_tags[tag] = type;
        return type;
    }

    void ParseBody(const TypePtr& type, int line)
    {
        Expect("{");
        std::vector<MemberDecl> members;
        while (!Is(Peek(), "}")) {
            if (Peek().kind == Kind::End)
                m_fail(Peek().line, "expected '}' at end of file");
            const Specifiers specs = ParseSpecifiers(false);
            if (Is(Peek(), ";")) {
                Next();
                // Without a declarator only an untagged structure or union adds members. A tagged
                // definition or an enum written here just declares its names.
                if (specs.anonymousAggregate)
                    members.push_back({"", specs.type, false, 0, true, specs.line});
                continue;
            }
            for (;;) {
                MemberDecl m;
                m.line = Peek().line;
                // An unnamed bit field such as `int : 3;` has no declarator, so its type is the
                // specifier's own and its name stays empty.
                m.type = Is(Peek(), ":") ? specs.type : ParseDeclarator(specs.type, m.name, false);
                if (Is(Peek(), ":")) {
                    Next();
                    // A declarator with `*` or `[n]` builds a new type object, so comparing
                    // pointers is enough to refuse `int *p : 3`.
                    if (m.type != specs.type)
                        m_fail(m.line, "bit-field '" + m.name + "' has invalid type");
                    const Value width = Constant();
                    if (width.IsNegative())
                        m_fail(m.line, "negative width in bit-field '" + m.name + "'");
                    m.bitField = true;
                    m.width = width.v;
                }
                members.push_back(std::move(m));
                if (Is(Peek(), ",")) {
                    Next();
                    continue;
                }
                Expect(";");
                break;
            }
        }
        Next();
        if (type->kind == TypeKind::Struct)
            LayStruct(*type, members, line);
        else
            LayUnion(*type, members, line);
    }

    // Checks a member and adds its names to `names`.
    void CheckMember(const CType& owner, const MemberDecl& m, std::set<std::string>& names)
    {
        const CType& t = *m.type;
        if (m.bitField) {
            const bool integer = t.kind == TypeKind::Integer || t.kind == TypeKind::Bool ||
                                 (t.kind == TypeKind::Enum && t.complete);
            if (!integer)
                m_fail(m.line, "bit-field '" + m.name + "' has invalid type");
            // A _Bool occupies 8 bits of storage but accepts a width of 1 at most.
            const std::uint64_t bits = t.kind == TypeKind::Bool ? 1 : 8 * t.size;
            if (m.width > bits)
                m_fail(m.line, "width of '" + m.name + "' exceeds its type");
            if (m.width == 0 && !m.name.empty())
                m_fail(m.line, "zero width for bit-field '" + m.name + "'");
        } else if (&t == &owner) {
            // The owner is incomplete at this point too, so the next test would also refuse it;
            // this one comes first for its clearer message. A pointer to the owner is another
            // CType and passes.
            m_fail(m.line, "member '" + m.name + "' contains its own type '" + Describe(t) + "'");
        } else if (!t.complete) {
            m_fail(m.line, "member '" + m.name + "' has incomplete type '" + Describe(t) + "'");
        }
        auto add = [&](const std::string& name, int line) {
            if (!name.empty() && !names.insert(name).second)
                m_fail(line, "duplicate member '" + name + "'");
        };
        if (m.anonymous) {
            // The members of an anonymous aggregate end up in the owner's structure, so their
            // names must not clash with the owner's. Each error is reported at the line of the
            // inner member.
            for (const auto& [name, line] : t.memberNames)
                add(name, line);
        } else {
            add(m.name, m.line);
        }
    }

    // Packing can only lower an alignment: with 2 in force an 8 becomes 2 and a 1 stays 1. A
    // packing of 0 means none.
    std::uint64_t Packed(std::uint64_t align) const { return m_pack ? std::min(align, m_pack) : align; }

    void CheckSize(const CType& t, std::uint64_t bytes, int line)
    {
        if (bytes > kMaxTypeSize)
            m_fail(line, "'" + Describe(t) + "' is larger than 2^40 bytes");
    }

    void Finish(CType& type, std::shared_ptr<Structure> structure, std::uint64_t size, std::uint64_t align,
                const std::vector<MemberDecl>& members, int line)
    {
        // Refuses an empty body, and one that holds nothing but zero-width bit fields. Array
        // depends on this, since it divides by the element size.
        if (size == 0)
            m_fail(line, "'" + Describe(type) + "' has no bytes");
        // Checked again here because the rounding to the alignment may have added bytes since the
        // last member.
        CheckSize(type, size, line);
        structure->SetSize(size);
        type.size = size;
        type.align = align;
        int depth = 1;
        for (const auto& m : members)
            depth = std::max(depth, m.type->depth + 1);
        SetDepth(type, depth, line);
        // Names of anonymous members are merged in, so the list is already flat when this type is
        // itself an anonymous member of another.
        for (const auto& m : members) {
            if (m.anonymous)
                type.memberNames.insert(type.memberNames.end(), m.type->memberNames.begin(),
                                        m.type->memberNames.end());
            else if (!m.name.empty())
                type.memberNames.emplace_back(m.name, m.line);
        }
        // Until here the type has neither field nor `complete`. Pointers to it made inside its own
        // body have therefore already been built without a target field and remain so.
        type.field = std::move(structure);
        type.complete = true;
    }

    void SetDepth(CType& type, int depth, int line)
    {
        if (depth > kMaxTypeDepth)
            m_fail(line, "types nested too deeply");
        type.depth = depth;
    }

    // Adds a member, or the members of an anonymous one, at `offset`.
    static void AddMember(Structure& structure, const MemberDecl& m, std::uint64_t offset)
    {
        if (!m.anonymous) {
            structure.AddAt(offset, m.name, m.type->field);
            return;
        }
        // The cast holds because `anonymous` is set only for a structure or union defined on the
        // spot, whose field Finish has made a Structure.
        const auto* inner = static_cast<const Structure*>(m.type->field.get());
        // The inner offsets are relative to the anonymous member: one at 4 inside a member at 8
        // lands at 12. One level is enough, as the inner layout has already lifted its own
        // anonymous members.
        for (const auto& member : inner->GetMembers())
            structure.AddAt(offset + member.offset, member.name, member.field);
    }

    // `firstBit` is relative to the piece of storage that the member is listed in. It is negative
    // when the member starts in an earlier piece.
    static CBitMember BitMember(const PlacedBits& b, std::int64_t firstBit)
    {
        CBitMember m;
        m.name = b.name;
        m.firstBit = firstBit;
        m.width = static_cast<unsigned>(b.width);
        m.bytes = static_cast<unsigned>(b.type->size);
        m.isSigned = b.type->isSigned;
        m.isBool = b.type->kind == TypeKind::Bool;
        if (b.type->kind == TypeKind::Enum)
            m.isSigned = b.type->isSigned;
        return m;
    }

    // The members of a run of consecutive bit fields: one per stretch of
    // storage that GCC began afresh, cut into pieces of at most 8 bytes.
    static void AddBitRuns(Structure& structure, const std::vector<PlacedBits>& bits)
    {
        std::size_t first = 0;
        while (first < bits.size()) {
            std::size_t last = first + 1;
            // A stretch runs up to the next bit field that began a new unit. The gap before such a
            // unit is thus not covered by the stretch.
            while (last < bits.size() && !bits[last].newUnit)
                ++last;
            std::uint64_t end = 0;
            for (std::size_t k = first; k < last; ++k)
                end = std::max(end, bits[k].start + bits[k].width);
            // A stretch starts on a byte boundary, so this division is exact. Only the end may
            // fall within a byte and is rounded up.
            const std::uint64_t startByte = bits[first].start / 8;
            const std::uint64_t endByte = (end + 7) / 8;
            // The bits of a stretch start in order and are at most 64 wide,
            // so each piece looks only at the members that can reach it.
            std::size_t from = first;
            // Three int members of 32, 32 and 6 bits form one stretch of 70 bits, or 9 bytes. It
            // gives a piece of 8 bytes at 0 and one of 1 byte at 8.
            for (std::uint64_t piece = startByte; piece < endByte; piece += 8) {
                const std::uint64_t n = std::min<std::uint64_t>(8, endByte - piece);
                // `from` only moves forward. Members are at most 64 bits wide, so one that starts
                // 64 or more bits before the piece cannot reach it or any later piece.
                while (from < last && bits[from].start + 64 <= 8 * piece)
                    ++from;
                std::vector<CBitMember> members;
                std::string name;
                for (std::size_t k = from; k < last && bits[k].start < 8 * (piece + n); ++k) {
                    const PlacedBits& b = bits[k];
                    // Unnamed bit fields are left out, as are members that end before this piece.
                    if (b.name.empty() || b.start + b.width <= 8 * piece)
                        continue;
                    // A packed member of 8 bits at bit 60 belongs to two pieces: in the one at
                    // byte 0 its first bit is 60, in the one at byte 8 it is 60 - 64 = -4.
                    members.push_back(BitMember(b, static_cast<std::int64_t>(b.start) -
                                                       static_cast<std::int64_t>(8 * piece)));
                    name += (name.empty() ? "" : ", ") + b.name;
                }
                // A piece without named members adds nothing to the structure, though its bytes
                // still count in the size.
                if (!members.empty())
                    structure.AddAt(piece, name,
                                    std::make_shared<CBitFields>(name, static_cast<unsigned>(n), std::move(members)));
            }
            first = last;
        }
    }

    // GCC's layout on x86-64: a bit field goes at the next free bit unless
    // it would span more units of its type's alignment than its type has,
    // then at the next such unit (not so under #pragma pack, which packs bit
    // fields tightly); a named bit field gives the structure its type's
    // alignment (capped by the packing), an unnamed one none; ":0" moves to
    // the next unit of its type whatever the packing.
    void LayStruct(CType& type, const std::vector<MemberDecl>& members, int line)
    {
        auto structure = std::make_shared<Structure>(type.name);
        std::set<std::string> names;
        // The next free bit from the start of the structure. Ordinary members use the same cursor,
        // so that they can follow bit fields directly.
        std::uint64_t bit = 0;
        std::uint64_t align = 1;
        std::vector<PlacedBits> run;
        bool afterZero = false;
        for (const auto& m : members) {
            CheckMember(type, m, names);
            const CType& t = *m.type;
            if (!m.bitField) {
                // An ordinary member ends the run. The run is written out first, which keeps the
                // fields in offset order.
                AddBitRuns(*structure, run);
                run.clear();
                const std::uint64_t a = Packed(t.align);
                // An int after one char starts from bit 8. Unpacked it moves to bit 32, which is
                // offset 4; with a packing of 2 it moves to bit 16, offset 2.
                bit = RoundUp(bit, 8 * a);
                AddMember(*structure, m, bit / 8);
                bit += 8 * t.size;
                align = std::max(align, a);
            } else if (m.width == 0) {
                // Uses the type's own alignment, not the packed one. The flag makes the next bit
                // field begin a new stretch even if the cursor did not move.
                bit = RoundUp(bit, 8 * t.align);
                afterZero = true;
            } else {
                const std::uint64_t unit = 8 * t.align;
                bool moved = false;
                if (m_pack == 0) {
                    const std::uint64_t within = bit % unit;
                    // Compares the units touched with the units the type has. For an int at bit
                    // 30, a width of 5 gives (30 + 5 + 31) / 32 = 2, more than 1, so it moves to
                    // bit 32. A width of 2 gives 63 / 32 = 1 and stays.
                    if ((within + m.width + unit - 1) / unit > 8 * t.size / unit) {
                        bit = RoundUp(bit, unit);
                        moved = true;
                    }
                }
                if (!m.name.empty())
                    align = std::max(align, Packed(t.align));
                // The first bit field after an ordinary member always starts a stretch, whether or
                // not it was moved.
                run.push_back({m.name, bit, m.width, run.empty() || moved || afterZero, m.type});
                afterZero = false;
                bit += m.width;
            }
            // Checking after every member keeps `bit` bounded, so that the next addition cannot
            // overflow.
            CheckSize(type, bit / 8, m.line);
        }
        // Writes out the run that the body ended with, which no ordinary member has flushed.
        AddBitRuns(*structure, run);
        // The bits are rounded to bytes, then to the alignment, so that array elements stay
        // aligned: an int and a char use 40 bits, 5 bytes, and give a size of 8.
        const std::uint64_t size = RoundUp((bit + 7) / 8, align);
        Finish(type, std::move(structure), size, align, members, line);
    }

    void LayUnion(CType& type, const std::vector<MemberDecl>& members, int line)
    {
        auto structure = std::make_shared<Structure>(type.name);
        std::set<std::string> names;
        std::uint64_t size = 0;
        std::uint64_t align = 1;
        for (const auto& m : members) {
            CheckMember(type, m, names);
            const CType& t = *m.type;
            if (!m.bitField) {
                AddMember(*structure, m, 0);
                size = std::max(size, t.size);
                align = std::max(align, Packed(t.align));
            } else if (m.width != 0) {
                // A bit field takes only the bytes its width needs, 2 for a width of 9. An unnamed
                // one still adds to the size, but gives neither field nor alignment.
                size = std::max(size, (m.width + 7) / 8);
                if (!m.name.empty()) {
                    align = std::max(align, Packed(t.align));
                    // Each bit field is a run of its own starting at bit 0, as the members of a
                    // union overlap.
                    AddBitRuns(*structure, {{m.name, 0, m.width, true, m.type}});
                }
            }
        }
        Finish(type, std::move(structure), RoundUp(size, align), align, members, line);
    }

    TypePtr ParseEnum()
    {
        const Token keyword = Next();
        std::string tag;
        if (Peek().kind == Kind::Ident)
            tag = Next().text;
        if (!Is(Peek(), "{")) {
            if (tag.empty())
                m_fail(Peek().line, "expected '{'" + Before(Peek()));
            // Without braces this is a reference, possibly to an enum defined further down. It
            // stays incomplete until then.
            return Tag(tag, TypeKind::Enum, keyword.line);
        }
        TypePtr type = tag.empty() ? nullptr : Tag(tag, TypeKind::Enum, keyword.line);
        if (!type) {
            type = std::make_shared<CType>();
            type->kind = TypeKind::Enum;
        } else if (type->complete) {
            m_fail(keyword.line, "redefinition of '" + Describe(*type) + "'");
        }
        Next();
        std::vector<std::pair<std::string, std::int64_t>> values;
        // Runs parallel to `values`. The range can be judged only when the whole list is known,
        // and the error should still name the line of the enumerator.
        std::vector<int> lines;
        std::int64_t next = 0;
        bool overflow = false;
        while (!Is(Peek(), "}")) {
            const Token name = Next();
            if (name.kind != Kind::Ident)
                m_fail(name.line, "expected an enumerator name" + Before(name));
            if (m_constants.count(name.text))
                m_fail(name.line, "redefinition of enumerator '" + name.text + "'");
            if (m_typedefs.count(name.text))
                m_fail(name.line, "'" + name.text + "' redeclared as a different kind of symbol");
            if (Is(Peek(), "=")) {
                Next();
                const Value v = Constant();
                // Such a value would turn negative in the cast below and make the whole enum
                // signed.
                if (v.isUnsigned && v.v > std::uint64_t(INT64_MAX))
                    m_fail(name.line, "value of enumerator '" + name.text + "' does not fit in 4 bytes");
                next = static_cast<std::int64_t>(v.v);
                overflow = false;
            } else if (overflow) {
                // Reached only when an enumerator without "=" follows one equal to INT64_MAX. As
                // the last value, INT64_MAX passes this loop and is refused by the range check.
                m_fail(name.line, "overflow in enumeration values");
            }
            m_constants[name.text] = next;
            values.emplace_back(name.text, next);
            lines.push_back(name.line);
            if (values.size() > kMaxTokens)
                m_fail(name.line, "too many enumerators");
            // The flag replaces the addition at the maximum, where adding 1 would overflow a
            // signed integer.
            overflow = next == INT64_MAX;
            next = overflow ? next : next + 1;
            // After a comma the loop tests for the brace again, so a trailing comma is accepted.
            if (!Is(Peek(), ","))
                break;
            Next();
        }
        Expect("}");
        if (values.empty())
            m_fail(keyword.line, "empty enum '" + Describe(*type) + "'");
        // GCC: unsigned int unless a value is negative, then int; wider
        // values would make it 8 bytes, which a type file does not take.
        const bool negative =
            std::any_of(values.begin(), values.end(), [](const auto& v) { return v.second < 0; });
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::int64_t v = values[k].second;
            // The sign of the list sets the range for all values: 3000000000 fits on its own, but
            // not next to a -1.
            const bool fits = negative ? (v >= INT32_MIN && v <= INT32_MAX) : (v <= std::int64_t(UINT32_MAX));
            if (!fits)
                m_fail(lines[k], "value of enumerator '" + values[k].first + "' does not fit in 4 bytes");
        }
        type->size = 4;
        type->align = 4;
        type->isSigned = negative;
        // The field's table has to have the type of the field, so the values are copied. The casts
        // keep them unchanged, as the range check has passed.
        if (negative) {
            std::vector<std::pair<std::string, std::int32_t>> table;
            for (const auto& [name, v] : values)
                table.emplace_back(name, static_cast<std::int32_t>(v));
            type->field = std::make_shared<S32Field>(type->name, std::move(table));
        } else {
            std::vector<std::pair<std::string, std::uint32_t>> table;
            for (const auto& [name, v] : values)
                table.emplace_back(name, static_cast<std::uint32_t>(v));
            type->field = std::make_shared<U32Field>(type->name, std::move(table));
        }
        // Set last, so sizeof of a tagged enum within its own list is refused.
        type->complete = true;
        if (!tag.empty())
            m_defined.push_back({tag, type, keyword.line});
        return type;
    }

    // A declarator over `base`: its name (empty for an abstract one, when
    // allowed) and the type it gives.
    TypePtr ParseDeclarator(const TypePtr& base, std::string& name, bool abstract)
    {
        std::vector<DeclaratorOp> ops;
        int line = Peek().line;
        ParseDeclaratorOps(ops, name, line, abstract);
        TypePtr type = base;
        // The steps are applied from the base outwards. Each one wraps the type so far, so the
        // last step gives the type of the name.
        for (const auto& op : ops)
            type = op.pointer ? Pointer(type, op.line) : Array(type, op.count, name, op.line);
        return type;
    }

    // The derivations of a declarator, innermost first: `*p[4]` is an array
    // of pointers, `(*p)[4]` a pointer to an array.
    void ParseDeclaratorOps(std::vector<DeclaratorOp>& ops, std::string& name, int& line, bool abstract)
    {
        Depth depth(*this, Peek().line);
        std::vector<DeclaratorOp> pointers;
        while (Is(Peek(), "*")) {
            // Qualifiers after a `*` are skipped, as they do not change the layout.
            pointers.push_back({true, 0, Next().line});
            while (Peek().kind == Kind::Ident &&
                   (Peek().text == "const" || Peek().text == "volatile" || Peek().text == "restrict"))
                Next();
        }
        std::vector<DeclaratorOp> inner;
        if (Is(Peek(), "(")) {
            Next();
            ParseDeclaratorOps(inner, name, line, abstract);
            Expect(")");
        } else if (Peek().kind == Kind::Ident) {
            line = Peek().line;
            name = Next().text;
        } else if (!abstract) {
            m_fail(Peek().line, "expected a name" + Before(Peek()));
        }
        std::vector<DeclaratorOp> dims;
        while (Is(Peek(), "[")) {
            const int at = Next().line;
            if (Is(Peek(), "]"))
                m_fail(at, "array '" + name + "' has no size");
            const Value v = Constant();
            Expect("]");
            if (v.IsNegative())
                m_fail(at, "size of array '" + name + "' is negative");
            // Refusing 0 here means that no array has size 0, so Array can divide by the size of
            // an array element.
            if (v.v == 0)
                m_fail(at, "array '" + name + "' has no bytes");
            dims.push_back({false, v.v, at});
        }
        if (Is(Peek(), "("))
            m_fail(Peek().line, "function declarators are not supported");
        // Pointers bind weaker than dimensions and the inner declarator comes last. `char
        // (*m[2])[3]` gives [3], *, [2]: an array of 2 pointers to char[3], 16 bytes. Dimensions
        // go in reverse, so `m[2][3]` first builds the array of 3, then 2 of those.
        ops.insert(ops.end(), pointers.begin(), pointers.end());
        ops.insert(ops.end(), dims.rbegin(), dims.rend());
        ops.insert(ops.end(), inner.begin(), inner.end());
    }

    TypePtr Pointer(const TypePtr& target, int line)
    {
        auto t = std::make_shared<CType>();
        t->kind = TypeKind::Pointer;
        t->size = 8;
        t->align = 8;
        t->element = target;
        // A pointer to a type that is not complete yet (itself, say) points
        // to unparsed data: the field graph has no cycles.
        const FieldPtr targetField = target->complete ? target->field : nullptr;
        // Without a target field the pointer is a leaf of depth 1, so a list node that points to
        // its own type does not nest. A pointer to a complete type counts the levels of its
        // target.
        SetDepth(*t, targetField ? target->depth + 1 : 1, line);
        t->field = std::make_shared<PointerField>(FIELD_POINTER_VA64, "", targetField);
        return t;
    }

    TypePtr Array(const TypePtr& element, std::uint64_t count, const std::string& name, int line)
    {
        if (!element->complete)
            m_fail(line, "array '" + name + "' has incomplete element type '" + Describe(*element) + "'");
        // Dividing the limit avoids the overflow that multiplying could cause. For 4-byte elements
        // the largest count is 2^38.
        if (count > kMaxTypeSize / element->size)
            m_fail(line, "size of array '" + name + "' is larger than 2^40 bytes");
        auto t = std::make_shared<CType>();
        t->kind = TypeKind::Array;
        t->size = element->size * count;
        t->align = element->align;
        t->element = element;
        SetDepth(*t, element->depth + 1, line);
        // Only the innermost dimension of a char array becomes text: `char m[2][3]` is an array of
        // 2 strings of 3 characters.
        if (element->plainChar)
            t->field = std::make_shared<StringField>(FIELD_STRING, "", count, true);
        else
            t->field = std::make_shared<ArrayField>("", element->field, count);
        return t;
    }

    // The types to register, in order of definition; a name given to two
    // different types is refused.
    std::vector<DefinedType> Defined()
    {
        std::vector<DefinedType> out;
        std::map<std::string, TypePtr> seen;
        for (const auto& d : m_defined) {
            // Done after all tokens are read, so `typedef struct S T;` ahead of the definition of
            // S is kept. Typedefs of void and of tags that were never defined drop out.
            if (!d.type->complete || !d.type->field)
                continue;
            const auto [it, inserted] = seen.emplace(d.name, d.type);
            // `typedef struct S { ... } S;` records S twice with the same type and yields one
            // entry. A structure and a typedef that share a name but not a type are an error.
            if (!inserted) {
                if (it->second != d.type)
                    m_fail(d.line, "'" + d.name + "' names two different types");
                continue;
            }
            out.push_back({d.name, d.type->field});
        }
        return out;
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    const Failure& m_fail;
    int m_depth = 0;
    // The largest member alignment in bytes, or 0 for no packing.
    std::uint64_t m_pack = 0;
    std::vector<std::uint64_t> m_packStack;
    BasicTypes m_basic;
    std::map<std::string, TypePtr> m_tags;
    std::map<std::string, TypePtr> m_typedefs;
    // Enumerators and typedefs must not share a name, which DeclareTypedef and ParseEnum check
    // from either side. Tags are kept apart and may repeat such a name.
    std::map<std::string, std::int64_t> m_constants;
    std::vector<Definition> m_defined;
};

} // namespace

std::vector<DefinedType> ParseHeader(const std::string& file, const std::string& text)
{
    // Shared by all three stages, and declared first so that it outlives the parser that refers to
    // it.
    const Failure fail(file);
    Parser parser(Preprocess(Lex(text, fail), fail), fail);
    return parser.Run();
}

} // namespace zefra::ctypes
