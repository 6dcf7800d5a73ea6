/* fablemark-eval: evaluates arithmetic typed into number fields, one expression a line on standard input, one
 * answer a line on standard output: "n <number>" when the program's result is a number, "x" otherwise (an
 * exception, another type, a program that ran out of memory). Each expression runs in a heap of its own, made
 * for it and destroyed after it, so nothing one expression defines is seen by the next. The parent enforces the
 * time limit by killing this process; the memory of each heap is capped here, and the process's address space
 * by setrlimit. The first line written is "ready". The process ends at the end of its input and when its parent goes
 * away. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <duktape.h>

#define HEAP_LIMIT (16u * 1024u * 1024u) /* bytes one expression's heap may hold */
#define LINE_LIMIT (64u * 1024u)         /* longer lines are answered "x" unread */

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

typedef struct {
    size_t used;
} HeapBudget;

/* Every block carries its size in front, so that the budget can be kept exactly. */
typedef union {
    size_t size;
    max_align_t align;
} BlockHeader;

static void* budgetAlloc(void* udata, duk_size_t size) {
    HeapBudget* budget = (HeapBudget*)udata;
    if (size == 0) return NULL;
    if (size > HEAP_LIMIT || budget->used + size > HEAP_LIMIT) return NULL;
    BlockHeader* block = (BlockHeader*)malloc(sizeof(BlockHeader) + size);
    if (!block) return NULL;
    block->size = size;
    budget->used += size;
    return block + 1;
}

static void budgetFree(void* udata, void* ptr) {
    if (!ptr) return;
    HeapBudget* budget = (HeapBudget*)udata;
    BlockHeader* block = (BlockHeader*)ptr - 1;
    budget->used -= block->size;
    free(block);
}

static void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return budgetAlloc(udata, size);
    if (size == 0) {
        budgetFree(udata, ptr);
        return NULL;
    }
    HeapBudget* budget = (HeapBudget*)udata;
    BlockHeader* block = (BlockHeader*)ptr - 1;
    size_t old = block->size;
    if (size > old && (size > HEAP_LIMIT || budget->used - old + size > HEAP_LIMIT)) return NULL;
    BlockHeader* grown = (BlockHeader*)realloc(block, sizeof(BlockHeader) + size);
    if (!grown) return NULL;
    grown->size = size;
    budget->used = budget->used - old + size;
    return grown + 1;
}

static void fatal(void* udata, const char* message) {
    (void)udata;
    (void)message;
    /* An uncaught error outside any protected call: answer "no number" and stop; the parent starts a new helper. */
    fputs("x\n", stdout);
    fflush(stdout);
    _exit(3);
}

static duk_ret_t evaluate(duk_context* ctx, void* udata) {
    const char* source = (const char*)udata;
    duk_eval_string(ctx, source);
    return 1;
}

static void answer(const char* source) {
    HeapBudget budget = {0};
    duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatal);
    if (!ctx) {
        fputs("x\n", stdout);
        return;
    }
    if (duk_safe_call(ctx, evaluate, (void*)source, 0, 1) == DUK_EXEC_SUCCESS && duk_is_number(ctx, -1)) {
        printf("n %.17g\n", (double)duk_get_number(ctx, -1));
    } else {
        fputs("x\n", stdout);
    }
    duk_destroy_heap(ctx);
}

int main(void) {
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 0; /* the parent went away before the line above */
#ifndef UNDER_SANITIZER
    struct rlimit limit = {256u * 1024u * 1024u, 256u * 1024u * 1024u};
    setrlimit(RLIMIT_AS, &limit);
#endif
    static char line[LINE_LIMIT + 2];
    /* Ready: the parent's time limit for an expression starts from here on. */
    fputs("ready\n", stdout);
    fflush(stdout);
    while (fgets(line, sizeof line, stdin)) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
            answer(line);
        } else if (!feof(stdin)) {
            /* Too long: skip to the end of the line and refuse it. */
            int c;
            while ((c = getchar()) != EOF && c != '\n') {}
            fputs("x\n", stdout);
        } else {
            answer(line);
        }
        fflush(stdout);
    }
    return 0;
}
