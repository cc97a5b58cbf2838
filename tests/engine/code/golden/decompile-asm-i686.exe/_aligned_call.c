/* Passes its argument to _one_param, ignores that result and returns what _no_param gives. */
uint32_t _aligned_call(uint32_t arg_4)
{
    uint32_t eax;
    uint32_t ecx;

    eax = arg_4;
    _one_param(eax);
    eax = _no_param();
    return eax;
}
