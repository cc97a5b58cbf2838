/* Calls one_param with the constant 3 and returns its result. */
uint64_t aligned_call()
{
    uint64_t rax;
    uint64_t rdi;

    rdi = 3;
    rax = one_param(rdi);
    return rax;
}
