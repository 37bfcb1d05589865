// The AppImage's runtime: the ELF at the head of the AppImage file. It finds where its own ELF
// ends, takes the SquashFS image appended there and runs the image's AppRun, either from a
// read-only FUSE mount of the image or, on machines without FUSE, from a copy extracted to a
// temporary folder.
//
//   <appimage> [args...]                       mount, run AppRun with args, unmount
//   <appimage> --appimage-extract-and-run ...  extract, run, delete (also
//   APPIMAGE_EXTRACT_AND_RUN=1) <appimage> --appimage-extract              extract into
//   ./squashfs-root <appimage> --appimage-offset               print where the image starts
//
// AppRun gets APPIMAGE (this file), APPDIR (the mount or extracted folder) and ARGV0 (our argv[0]).
// The runtime exits with AppRun's status (re-raising its signal when it was killed by one), and the
// mount point or extracted folder is removed on every way out it can see; the mount is also made
// with auto_unmount where fusermount3 allows it, so the kernel drops it even when we are killed.
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>

#include "elf_end.h"

enum { EXIT_RUNTIME = 127 };

static void die(const char* what) {
  fprintf(stderr, "AppImage runtime: %s\n", what);
  exit(EXIT_RUNTIME);
}

static off_t elf_end(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  off_t end = elf_end_of(fd);
  close(fd);
  return end;
}

// ---- running AppRun
// ------------------------------------------------------------------------------

static volatile pid_t child_pid = 0;

static void forward_signal(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

// Signals that would end the runtime go to AppRun instead, so we live to clean up after it.
static void forward_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) sigaction(sigs[i], &sa, NULL);
}

static pid_t start_apprun(const char* appdir, const char* appimage, const char* argv0, int argc,
                          char** argv) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun)
    die("path too long");
  setenv("APPIMAGE", appimage, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  char** args = calloc((size_t)argc + 2, sizeof *args);
  if (!args) die("out of memory");
  args[0] = apprun;
  for (int i = 0; i < argc; ++i) args[i + 1] = argv[i];
  pid_t pid = fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    execv(apprun, args);
    fprintf(stderr, "AppImage runtime: cannot run %s: %s\n", apprun, strerror(errno));
    _exit(EXIT_RUNTIME);
  }
  free(args);
  return pid;
}

static int wait_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return EXIT_RUNTIME << 8;
  return status;
}

// Leaves with the child's status: its exit code, or the signal that killed it.
static void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    raise(sig);
    exit(128 + sig);
  }
  exit(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_RUNTIME);
}

// ---- extraction
// ----------------------------------------------------------------------------------

static int write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += w;
    n -= (size_t)w;
  }
  return 0;
}

static int extract_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  static char buf[1 << 17];
  uint64_t size = inode->xtra.reg.file_size;
  for (uint64_t at = 0; at < size;) {
    sqfs_off_t n = (sqfs_off_t)(size - at < sizeof buf ? size - at : sizeof buf);
    if (sqfs_read_range(fs, inode, (sqfs_off_t)at, &n, buf) != SQFS_OK || n <= 0 ||
        write_all(fd, buf, (size_t)n) != 0) {
      close(fd);
      return -1;
    }
    at += (uint64_t)n;
  }
  // The umask must not take away bits the image gave (AppRun's x bit above all).
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return -1;
  }
  return close(fd);
}

// Extracts the whole image into dest (created if missing). Returns 0 or -1 with a message printed.
static int extract(const char* image, off_t offset, const char* dest) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return -1;
  if (mkdir(dest, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "AppImage runtime: cannot create %s: %s\n", dest, strerror(errno));
    goto fail_fs;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) goto fail_fs;
  sqfs_err err = SQFS_OK;
  while (sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dest, trv.path) >= (int)sizeof path) goto fail_trv;
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) goto fail_trv;
    mode_t mode = inode.base.mode & 07777;
    int ok = 0;
    if (S_ISDIR(inode.base.mode)) {
      ok = (mkdir(path, mode | 0700) == 0 || errno == EEXIST) ? 0 : -1;
    } else if (S_ISREG(inode.base.mode)) {
      ok = extract_file(&fs, &inode, path, mode);
    } else if (S_ISLNK(inode.base.mode)) {
      char target[PATH_MAX];
      size_t size = sizeof target;
      ok = (sqfs_readlink(&fs, &inode, target, &size) == SQFS_OK && symlink(target, path) == 0)
               ? 0
               : -1;
    }  // Devices, fifos and sockets have no place in an AppDir.
    if (ok != 0) {
      fprintf(stderr, "AppImage runtime: cannot extract %s: %s\n", path, strerror(errno));
      goto fail_trv;
    }
  }
  sqfs_traverse_close(&trv);
  sqfs_fd_close(fs.fd);
  sqfs_destroy(&fs);
  return err == SQFS_OK ? 0 : -1;
fail_trv:
  sqfs_traverse_close(&trv);
fail_fs:
  sqfs_fd_close(fs.fd);
  sqfs_destroy(&fs);
  return -1;
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st, (void)type, (void)ftw;
  return remove(path);
}

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static const char* temp_dir(void) {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

static void extract_and_run(const char* image, off_t offset, const char* argv0, int argc,
                            char** argv) {
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/appimage_extracted_XXXXXX", temp_dir()) >= (int)sizeof dir)
    die("path too long");
  if (!mkdtemp(dir)) die("cannot create a folder to extract into");
  forward_signals();
  if (extract(image, offset, dir) != 0) {
    remove_tree(dir);
    die("cannot extract the image");
  }
  pid_t pid = start_apprun(dir, image, argv0, argc, argv);
  child_pid = pid;
  int status = wait_child(pid);
  remove_tree(dir);
  exit_like(status);
}

// ---- FUSE mount
// ----------------------------------------------------------------------------------

static void* serve(void* session) {
  fuse_session_loop((struct fuse_session*)session);
  return NULL;
}

static struct fuse_session* mount_image(sqfs_ll* ll, const char* mountpoint, bool auto_unmount) {
  static struct fuse_lowlevel_ops ops;
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  char* argv[] = {"appimage", "-o",
                  auto_unmount ? "ro,nodev,nosuid,auto_unmount" : "ro,nodev,nosuid", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  sqfs_ll_chan ch;
  if (sqfs_ll_mount(&ch, mountpoint, &args, &ops, sizeof ops, ll) != SQFS_OK) return NULL;
  // AppRun and everything it starts must not hold the FUSE connection open.
  fcntl(ch.fd, F_SETFD, FD_CLOEXEC);
  return ch.session;
}

static void mount_and_run(const char* image, off_t offset, const char* argv0, int argc,
                          char** argv) {
  sqfs_ll* ll = sqfs_ll_open(image, (size_t)offset);
  if (!ll) die("cannot read the image appended to this file");
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/.mount_XXXXXX", temp_dir()) >= (int)sizeof dir)
    die("path too long");
  if (!mkdtemp(dir)) die("cannot create a mount point");
  // auto_unmount needs fusermount3; root can mount without it. fusermount3 stays beside us to
  // unmount when we die, and complains when we have unmounted first: it gets a silent stderr.
  int saved_stderr = dup(STDERR_FILENO);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stderr >= 0 && devnull >= 0) dup2(devnull, STDERR_FILENO);
  struct fuse_session* se = mount_image(ll, dir, true);
  if (saved_stderr >= 0 && devnull >= 0) dup2(saved_stderr, STDERR_FILENO);
  if (devnull >= 0) close(devnull);
  if (saved_stderr >= 0) close(saved_stderr);
  if (!se) se = mount_image(ll, dir, false);
  if (!se) {
    rmdir(dir);
    fprintf(stderr,
            "AppImage runtime: cannot mount the image with FUSE. Without FUSE, run it with "
            "--appimage-extract-and-run, or set APPIMAGE_EXTRACT_AND_RUN=1.\n");
    exit(EXIT_RUNTIME);
  }
  forward_signals();
  pid_t pid = start_apprun(dir, image, argv0, argc, argv);
  child_pid = pid;
  pthread_t server;
  if (pthread_create(&server, NULL, serve, se) != 0) {
    kill(pid, SIGKILL);
    wait_child(pid);
    fuse_session_unmount(se);
    rmdir(dir);
    die("cannot start serving the mount");
  }
  int status = wait_child(pid);
  // Lazy unmount: processes AppRun left behind keep what they have open; nothing new is served.
  fuse_session_exit(se);
  fuse_session_unmount(se);
  rmdir(dir);
  exit_like(status);
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's own file");
  self[n] = '\0';
  off_t offset = elf_end(self);
  if (offset <= 0) die("cannot read this program's ELF header");
  const char* argv0 = argc > 0 ? argv[0] : self;
  const char* first = argc > 1 ? argv[1] : "";

  if (strcmp(first, "--appimage-offset") == 0) {
    printf("%lld\n", (long long)offset);
    return 0;
  }
  if (strcmp(first, "--appimage-extract") == 0) {
    if (extract(self, offset, "squashfs-root") != 0) die("cannot extract the image");
    return 0;
  }
  if (strcmp(first, "--appimage-extract-and-run") == 0)
    extract_and_run(self, offset, argv0, argc - 2, argv + 2);
  const char* env = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (env && strcmp(env, "1") == 0) extract_and_run(self, offset, argv0, argc - 1, argv + 1);
  mount_and_run(self, offset, argv0, argc - 1, argv + 1);
  return EXIT_RUNTIME;
}
