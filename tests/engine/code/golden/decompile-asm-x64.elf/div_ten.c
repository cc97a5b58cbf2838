/* Divides by ten without a division: the multiplier is 2^67/10 rounded up, so the product's high
   half shifted by 3 is the quotient, 29 giving 2. */
uint64_t div_ten(uint64_t rdi)
{
    uint64_t rax;
    uint64_t rdx;

    rax = rdi;
    rdx = 0xCCCCCCCCCCCCCCCD;
    rdx:rax = (uint128_t)rax * rdx;
    rax = rdx;
    rax >>= 3;
    return rax;
}
