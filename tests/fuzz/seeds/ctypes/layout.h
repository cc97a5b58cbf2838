/* C types that build up to nodes_t, with COUNT selecting u32 and sizing arrays. */
#define COUNT 4
#if COUNT > 2
typedef unsigned int u32;
#else
typedef unsigned short u32;
#endif
/* With COUNT at 4, KIND_B is 8 and KIND_C follows as 9. */
enum kind { KIND_A = 1, KIND_B = COUNT * 2, KIND_C };
/* The zero-width field keeps c out of the unit holding a and b. */
struct flags { unsigned a : 3, b : 5; unsigned : 0; unsigned char c : 1; };
union value { u32 word; unsigned char bytes[COUNT]; double d; };
typedef struct node {
    enum kind kind;
    struct flags flags;
    union value values[COUNT][2];
    struct node* next;
    char name[16];
    long long big;
    struct { short x, y; } point;
} node_t;
typedef node_t nodes_t[3];
