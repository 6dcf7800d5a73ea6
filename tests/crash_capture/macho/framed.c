// Mach-O fixture code for x86-64, built at test time with frame pointers: a frame-based compact unwind entry with
// saved registers.
typedef int (*mo_callback)(int value);

extern volatile int mo_sink;
int mo_pushes(mo_callback callback, int value);

__attribute__((noinline)) int mo_framed(mo_callback callback, int value) {
    int a = mo_sink + value, b = a * 5, c = b ^ 9;
    int r = mo_pushes(callback, value + 1);
    return r + a + b + c;
}
