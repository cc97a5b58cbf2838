/* Types whose layout the C type reader must find exactly as the native
   compiler lays them out: layout_probe.c prints the compiler's sizes,
   offsets and bit positions of them. */
#ifndef LAYOUT_FIXTURE_H
#define LAYOUT_FIXTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define NAME_LENGTH 12
/* With the parentheses ROWS << 1 is (1 + 2) << 1 = 6. Matrix::cells is therefore 3 by 6, and
   cells[2][5], which layout_probe.c asks for, is its last element. */
#define ROWS (1 + 2)
#define COLUMNS (ROWS << 1)

#if NAME_LENGTH > 10 && defined(ROWS) && !defined(NOT_DEFINED)
/* Taken because 12 > 10, ROWS is defined and NOT_DEFINED is not. Sized has its last member only in
   this case. */
#define WIDE 1
#elif 1
#define WIDE 0
#else
#error not reached
#endif

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef DWORD DWORD_ALIAS;
typedef DWORD_ALIAS DWORD_CHAIN;
typedef char TEXT;

/* The values are RED 0, GREEN 5, BLUE 6 and LAST 16, so a reader must count on from an explicit
   value and evaluate BLUE + 10. */
enum Colour { RED, GREEN = 5, BLUE, LAST = BLUE + 10 };
enum Sign { MINUS = -1, PLUS = 1 };

struct Mixed {
    char c;
    int i;
    short s;
    long long ll;
    char tail;
};

struct Basics {
    int8_t a;
    uint16_t b;
    int32_t c;
    uint64_t d;
    float f;
    double g;
    bool h;
    _Bool k;
    wchar_t w;
    size_t sz;
    ssize_t ssz;
    intptr_t ip;
    uintptr_t up;
    long l;
    unsigned long ul;
    signed char sc;
    unsigned char uc;
    short sh;
    unsigned short ush;
    long int li;
    unsigned u;
    signed sg;
    long long ll;
    unsigned long long int ull;
    BYTE byte;
    WORD word;
    enum Sign sign;
};

typedef struct _Named {
    DWORD_CHAIN id;
    TEXT name[NAME_LENGTH];
    enum Colour colour;
    struct Mixed *next;
    struct _Named *self;
    const char *const label;
} Named, *PNamed;

union Overlay {
    char bytes[5];
    int number;
    double real;
};

struct Matrix {
    char tag;
    short cells[ROWS][COLUMNS];
    struct Mixed grid[2][2];
    /* A single pointer to a row of six shorts. Without the parentheses it would be an array of six
       pointers. */
    int (*rowPointer)[COLUMNS];
    char *names[3];
    char after;
};

struct Bits {
    unsigned a : 3;
    unsigned b : 30;
    unsigned char c : 4;
    unsigned char d : 5;
    /* A zero width closes the current storage unit, so e starts at the next int boundary instead
       of after d. */
    int : 0;
    int e : 7;
    short f : 9;
    long long g : 40;
    long long h : 30;
    /* These five bits have no name but still take up room between h and i. */
    unsigned : 5;
    unsigned i : 2;
    char after;
};

struct CharThenInt {
    char a : 3;
    int b : 10;
    char c;
};

struct OddRun {
    unsigned a : 4;
    unsigned b : 20;
    char c;
};

struct BoolBits {
    _Bool flag : 1;
    bool other : 1;
    enum Colour colour : 5;
};

struct UnnamedBits {
    char x;
    /* ABIs differ on whether an unnamed bit-field raises the alignment of its structure. Here only
       the size can show it. */
    int : 5;
};

struct Anonymous {
    int kind;
    union {
        int asInt;
        float asFloat;
        struct {
            short low;
            short high;
        };
    };
    char after;
};

struct Nested {
    /* In C a tag declared inside a structure belongs to the enclosing scope, so struct Inner can
       be named outside Nested too. */
    struct Inner {
        char a;
        double b;
    } inner;
    struct Inner more[2];
    char last;
};

#pragma pack(push, 1)
struct Packed1 {
    char a;
    int b;
    short c;
    long long d;
};
struct PackedBits {
    char a : 3;
    int b : 31;
    unsigned long long c : 60;
    char d;
};
#pragma pack(pop)

#pragma pack(2)
struct Packed2 {
    char a;
    int b;
    char c;
    double d;
    /* Packing caps only where m starts. Inside it, the offsets stay those of struct Mixed, which
       was laid without packing. */
    struct Mixed m;
};
#pragma pack()

#pragma pack(push, 4)
struct Packed4 {
    char a;
    double b;
    long long c;
    char d : 4;
    long long e : 40;
};
#pragma pack(push, 8)
struct Packed8 {
    char a : 7;
    /* 7 + 4 bits are more than one char, which shows whether b may cross a byte boundary while a
       packing value is set. */
    char b : 4;
};
#pragma pack(pop)
struct AfterInnerPop {
    char a;
    /* The inner pop brings back 4, not the default, so b lands at 4. */
    double b;
};
#pragma pack(pop)

/* The packing in force at the closing brace lays out the whole structure. */
struct PackedAtClose {
    char a;
#pragma pack(1)
    int b;
    double d;
};
#pragma pack()
struct UnpackedAtClose {
    char a;
#pragma pack(push, 1)
    /* This packing is popped before the closing brace, so it leaves b with its natural alignment. */
    int b;
#pragma pack(pop)
    double d;
};

struct Unpacked {
    char a;
    double b;
};

union BitUnion {
    unsigned a : 12;
    unsigned char b;
};

struct Sized {
    char bySizeof[sizeof(struct Mixed) + sizeof(Named)];
    /* LAST - RED is 16 - 0, so the array has 16 elements. */
    int byEnum[LAST - RED];
#if WIDE
    char wide;
#endif
};

struct SelfPointer;
typedef struct SelfPointer SelfPointer;
struct SelfPointer {
    SelfPointer *next;
    int value;
};

#endif
