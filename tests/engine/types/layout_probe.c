/* Prints the native compiler's layout of the types of layout.h, one fact a
   line: "size <type> <bytes>", "offset <type> <member> <bytes>" and
   "bits <type> <member> <first bit> <width>". */
#include "layout.h"

#include <stdio.h>
#include <string.h>

/* The type is printed as it is spelled in the call, so struct and union types give names of two
   words. One type can appear under two names, as Named and struct _Named do. */
#define SIZE(T) printf("size %s %zu\n", #T, sizeof(T))
/* offsetof accepts nested designators such as inner.b or cells[2][5], but C does not allow it on a
   bit-field. Those go through BITS instead. */
#define OFFSET(T, m) printf("offset %s %s %zu\n", #T, #m, offsetof(T, m))
/* Finds a bit-field by experiment: every byte of v is cleared, -1 is stored in the one member, and
   the bits that became 1 are its place. The store fills the whole field, since -1 converts to all
   ones in an unsigned field and to 1 in a _Bool. The memset must come first, or stray bits in
   other members and padding would be counted. */
#define BITS(T, m)                                                                                                     \
    do {                                                                                                               \
        T v;                                                                                                           \
        memset(&v, 0, sizeof v);                                                                                       \
        v.m = -1;                                                                                                      \
        PrintBits(#T, #m, (const unsigned char*)&v, sizeof v);                                                         \
    } while (0)

/* Scans the n bytes for the lowest and highest set bit. If a 20-bit member follows a 4-bit one in
   the same unit, bits 4 to 23 are set and the line ends in "4 20". */
static void PrintBits(const char* type, const char* member, const unsigned char* p, size_t n)
{
    /* The largest size_t stands for "no set bit seen yet", because 0 is a valid first position. */
    size_t first = (size_t)-1, last = 0;
    for (size_t i = 0; i < 8 * n; ++i) {
        /* Bits are numbered from the least significant bit of byte 0 upwards: bit 10 is byte 1,
           mask 1 << 2. */
        if (p[i / 8] & (1u << (i % 8))) {
            if (first == (size_t)-1)
                first = i;
            last = i;
        }
    }
    /* The width is the span from first to last, which equals the member's width because its bits
       lie next to each other in this numbering. */
    printf("bits %s %s %zu %zu\n", type, member, first, last - first + 1);
}

/* No OFFSET line asks for the first member of a type, since C places it at 0. A type or member
   added to layout.h gets no output until it has a line here. */
int main(void)
{
    SIZE(struct Mixed);
    OFFSET(struct Mixed, i);
    OFFSET(struct Mixed, s);
    OFFSET(struct Mixed, ll);
    OFFSET(struct Mixed, tail);

    SIZE(struct Basics);
    OFFSET(struct Basics, b);
    OFFSET(struct Basics, c);
    OFFSET(struct Basics, d);
    OFFSET(struct Basics, f);
    OFFSET(struct Basics, g);
    OFFSET(struct Basics, h);
    OFFSET(struct Basics, k);
    OFFSET(struct Basics, w);
    OFFSET(struct Basics, sz);
    OFFSET(struct Basics, ssz);
    OFFSET(struct Basics, ip);
    OFFSET(struct Basics, up);
    OFFSET(struct Basics, l);
    OFFSET(struct Basics, ul);
    OFFSET(struct Basics, sc);
    OFFSET(struct Basics, uc);
    OFFSET(struct Basics, sh);
    OFFSET(struct Basics, ush);
    OFFSET(struct Basics, li);
    OFFSET(struct Basics, u);
    OFFSET(struct Basics, sg);
    OFFSET(struct Basics, ll);
    OFFSET(struct Basics, ull);
    OFFSET(struct Basics, byte);
    OFFSET(struct Basics, word);
    OFFSET(struct Basics, sign);

    SIZE(Named);
    SIZE(struct _Named);
    SIZE(PNamed);
    SIZE(DWORD_CHAIN);
    SIZE(enum Colour);
    SIZE(enum Sign);
    OFFSET(Named, name);
    OFFSET(Named, colour);
    OFFSET(Named, next);
    OFFSET(Named, self);
    OFFSET(Named, label);

    SIZE(union Overlay);
    OFFSET(union Overlay, number);
    OFFSET(union Overlay, real);

    SIZE(struct Matrix);
    OFFSET(struct Matrix, cells);
    /* The last element lies 2 * 6 + 5 = 17 shorts after the start of cells, so a wrong row length
       shows up here. */
    OFFSET(struct Matrix, cells[2][5]);
    OFFSET(struct Matrix, grid);
    /* The fourth Mixed of the grid: its offset depends on the padded size of Mixed as well as on
       the place of ll within it. */
    OFFSET(struct Matrix, grid[1][1].ll);
    OFFSET(struct Matrix, rowPointer);
    OFFSET(struct Matrix, names[2]);
    OFFSET(struct Matrix, after);

    SIZE(struct Bits);
    BITS(struct Bits, a);
    BITS(struct Bits, b);
    BITS(struct Bits, c);
    BITS(struct Bits, d);
    BITS(struct Bits, e);
    BITS(struct Bits, f);
    BITS(struct Bits, g);
    BITS(struct Bits, h);
    BITS(struct Bits, i);
    OFFSET(struct Bits, after);

    SIZE(struct CharThenInt);
    BITS(struct CharThenInt, a);
    BITS(struct CharThenInt, b);
    OFFSET(struct CharThenInt, c);

    SIZE(struct OddRun);
    BITS(struct OddRun, a);
    BITS(struct OddRun, b);
    OFFSET(struct OddRun, c);

    SIZE(struct BoolBits);
    BITS(struct BoolBits, flag);
    BITS(struct BoolBits, other);
    BITS(struct BoolBits, colour);

    /* The bit-field has no name to hand to BITS, so the size is the only fact to print. */
    SIZE(struct UnnamedBits);

    SIZE(struct Anonymous);
    /* Members of the unnamed union and of the unnamed structure inside it are reached as if they
       were members of Anonymous itself. The first three share one offset, and high follows low. */
    OFFSET(struct Anonymous, asInt);
    OFFSET(struct Anonymous, asFloat);
    OFFSET(struct Anonymous, low);
    OFFSET(struct Anonymous, high);
    OFFSET(struct Anonymous, after);

    SIZE(struct Nested);
    SIZE(struct Inner);
    OFFSET(struct Nested, inner.b);
    OFFSET(struct Nested, more[1].b);
    OFFSET(struct Nested, last);

    SIZE(struct Packed1);
    OFFSET(struct Packed1, b);
    OFFSET(struct Packed1, c);
    OFFSET(struct Packed1, d);
    SIZE(struct PackedBits);
    BITS(struct PackedBits, a);
    BITS(struct PackedBits, b);
    BITS(struct PackedBits, c);
    OFFSET(struct PackedBits, d);
    SIZE(struct Packed2);
    OFFSET(struct Packed2, b);
    OFFSET(struct Packed2, c);
    OFFSET(struct Packed2, d);
    OFFSET(struct Packed2, m);
    OFFSET(struct Packed2, m.ll);
    SIZE(struct Packed4);
    OFFSET(struct Packed4, b);
    OFFSET(struct Packed4, c);
    BITS(struct Packed4, d);
    BITS(struct Packed4, e);
    SIZE(struct Packed8);
    BITS(struct Packed8, a);
    BITS(struct Packed8, b);
    SIZE(struct AfterInnerPop);
    OFFSET(struct AfterInnerPop, b);
    SIZE(struct PackedAtClose);
    OFFSET(struct PackedAtClose, b);
    OFFSET(struct PackedAtClose, d);
    SIZE(struct UnpackedAtClose);
    OFFSET(struct UnpackedAtClose, b);
    OFFSET(struct UnpackedAtClose, d);
    SIZE(struct Unpacked);
    OFFSET(struct Unpacked, b);

    SIZE(union BitUnion);
    BITS(union BitUnion, a);

    SIZE(struct Sized);
    OFFSET(struct Sized, byEnum);
    /* Compiles only while WIDE is 1 in layout.h, as the member does not exist otherwise. */
    OFFSET(struct Sized, wide);

    SIZE(struct SelfPointer);
    OFFSET(struct SelfPointer, value);
    return 0;
}
