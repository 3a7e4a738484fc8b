// SPDX-License-Identifier: LGPL-2.1-or-later
/* A QEMU TCG plugin (plugin API version 1, QEMU 7.2) that counts the guest
 * instructions of every thread. At exit it prints "instructions N" on stderr;
 * when the guest marks a point (instruction_mark.h) it prints
 * "instructions mark LABEL N" with the count so far, so a window is the
 * difference of two marks. With the argument threads=on each mark is followed
 * by "instructions thread VCPU N" for every vCPU that ran (user mode reuses
 * the index of a thread that ended for the next one).
 *
 * Debian ships no plugin header, so the few functions used are declared here
 * as the API of that version has them. Build natively:
 *   cc -shared -fPIC -O2 -o instruction_count_plugin.so instruction_count_plugin.c
 * and run: qemu-arm -plugin ./instruction_count_plugin.so[,threads=on] PROGRAM
 */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORTED __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*tb_trans_cb)(qemu_plugin_id_t, struct qemu_plugin_tb*);
typedef void (*vcpu_udata_cb)(unsigned int, void*);
typedef void (*udata_cb)(qemu_plugin_id_t, void*);
typedef void (*syscall_cb)(qemu_plugin_id_t, unsigned int, int64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, tb_trans_cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb*, vcpu_udata_cb,
                                          enum qemu_plugin_cb_flags, void*);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb*);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t, syscall_cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, udata_cb, void*);

EXPORTED int qemu_plugin_version = 1;

/* getpid on 32-bit ARM (EABI), with this first argument: see instruction_mark.h. */
#define MARK_SYSCALL 20
#define MARK_MAGIC 0x696e736eu

/* One slot per vCPU (a thread, in user mode), each on its own cache line so
 * that threads do not contend; indices beyond the table share one atomic. */
#define SLOTS 256
static struct {
  uint64_t count;
  char pad[56];
} slots[SLOTS];
static uint64_t overflow;
static int per_thread;

static void on_block(unsigned int vcpu, void* size) {
  const uint64_t n = (uint64_t)(uintptr_t)size;
  if (vcpu < SLOTS) {
    /* Only this vCPU writes its slot; relaxed atomics let marks read it. */
    uint64_t* c = &slots[vcpu].count;
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_add(&overflow, n, __ATOMIC_RELAXED);
  }
}

static uint64_t total(void) {
  uint64_t sum = __atomic_load_n(&overflow, __ATOMIC_RELAXED);
  for (int i = 0; i < SLOTS; ++i) sum += __atomic_load_n(&slots[i].count, __ATOMIC_RELAXED);
  return sum;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, on_block, QEMU_PLUGIN_CB_NO_REGS,
                                       (void*)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t number, uint64_t a1,
                       uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                       uint64_t a8) {
  (void)id, (void)vcpu, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  if (number != MARK_SYSCALL || (uint32_t)a1 != MARK_MAGIC) return;
  fprintf(stderr, "instructions mark %" PRIu32 " %" PRIu64 "\n", (uint32_t)a2, total());
  for (int i = 0; per_thread && i < SLOTS; ++i) {
    const uint64_t n = __atomic_load_n(&slots[i].count, __ATOMIC_RELAXED);
    if (n) fprintf(stderr, "instructions thread %d %" PRIu64 "\n", i, n);
  }
}

static void at_exit(qemu_plugin_id_t id, void* unused) {
  (void)id, (void)unused;
  fprintf(stderr, "instructions %" PRIu64 "\n", total());
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const void* info, int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "threads=on") == 0) {
      per_thread = 1;
    } else {
      fprintf(stderr, "instruction_count_plugin: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
