// Mach-O fixture code for x86-64, built at test time with -O2 -fomit-frame-pointer: functions whose compact unwind
// entries are frameless, with an immediate stack size and pushed registers, or an indirect one (a frame too large
// for the immediate form). The chain calls back into its caller: mo_chain -> mo_large -> mo_framed -> mo_pushes
// -> mo_leaf -> callback. Nothing here calls outside the image.
typedef int (*mo_callback)(int value);

volatile int mo_sink;

int mo_framed(mo_callback callback, int value);

__attribute__((noinline)) int mo_leaf(mo_callback callback, int value) {
    int r = callback(value);
    mo_sink = r;
    return r + 1;
}

// Values live across the call: callee-saved registers are pushed.
__attribute__((noinline)) int mo_pushes(mo_callback callback, int value) {
    int a = mo_sink + value, b = a * 3, c = b ^ 5, d = c + a, e = d * 7, f = e - b;
    int r = mo_leaf(callback, value + 1);
    return r + a + b + c + d + e + f;
}

__attribute__((noinline)) int mo_large(mo_callback callback, int value) {
    volatile char big[6000];
    big[value & 4095] = (char)value;
    int r = mo_framed(callback, value + 1);
    return r + big[(value + 1) & 4095];
}

int mo_chain(mo_callback callback, int value) { return mo_large(callback, value) + 3; }
