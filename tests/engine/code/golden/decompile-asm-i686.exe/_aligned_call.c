uint32_t _aligned_call(uint32_t arg_4)
{
    uint32_t eax;
    uint32_t ecx;
    uint32_t edx;

    eax = arg_4;
    eax = _one_param(eax);
    edx = ecx;
    return eax;
}
