#!/usr/bin/env bash
# Runs a test script inside a virtual machine whose kernel has SocketCAN (this
# machine's may not): Debian's kernel under qemu's software emulation, a busybox
# initramfs that loads the CAN modules and creates vcan0 and vcan1, and this
# machine's root filesystem shared read-only over 9p, so that the script runs the
# host's own programs (our build, can-utils, python3, tshark) inside with chroot.
# The script's output is printed here and its exit status is this command's.
# Installs what it lacks as root (qemu-system-x86, linux-image-amd64,
# busybox-static, can-utils, tshark); otherwise, or where qemu or the kernel cannot
# be had, it says so in one line and exits 77 (skipped). Everything it makes is
# removed at the end, and a VM that outlives CANWIRE_VM_SECONDS (default 600) is
# stopped.
# Usage: scripts/vm-test.sh SCRIPT [ARGS...]   (SCRIPT and ARGS as absolute paths
#        where they name files: the VM sees the host's files at the same paths,
#        except /tmp, which is its own; put shared files elsewhere)
# Threading: one shell; several runs may go at once (each in its own temporary
# folder, with its own VM).
set -uo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 SCRIPT [ARGS...]" >&2
    exit 2
fi
script=$(readlink -f "$1")
shift
if [ ! -f "$script" ]; then
    echo "vm-test: no script '$script'" >&2
    exit 2
fi
case "$script" in /tmp/*) echo "vm-test: the VM cannot see /tmp: put '$script' elsewhere" >&2; exit 2 ;; esac

skip() {
    echo "skipped: $*"
    exit 77
}

packages=(qemu-system-x86 linux-image-amd64 busybox-static can-utils tshark)
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        skip "the SocketCAN VM needs ${missing[*]} (as root: apt-get install ${missing[*]})"
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1 || true
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
        skip "could not install ${missing[*]} for the SocketCAN VM"
fi
command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "no qemu-system-x86_64 for the SocketCAN VM"
busybox=$(command -v busybox)
case "$(ldd "$busybox" 2>&1)" in *"not a dynamic"*) ;; *) skip "no static busybox for the VM's initramfs" ;; esac

# The newest installed kernel that has both its image and its CAN modules.
kernel=
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    version=${image#/boot/vmlinuz-}
    if [ -r "$image" ] && [ -f "/lib/modules/$version/kernel/drivers/net/can/vcan.ko" ]; then
        kernel=$image
        break
    fi
done
if [ -z "$kernel" ]; then
    for image in /boot/vmlinuz-*; do
        [ -e "$image" ] && [ ! -r "$image" ] && skip "cannot read $image (the kernel image is root's: run as root)"
    done
    skip "no kernel with SocketCAN modules in /boot and /lib/modules (apt-get install linux-image-amd64)"
fi
modules=/lib/modules/$version/kernel

work=$(mktemp -d /tmp/canwire-vm.XXXXXX)
qemu_pid=
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill "$qemu_pid" 2>/dev/null
        wait "$qemu_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The initramfs: busybox, the modules in dependency order, and an init that mounts
# the host, runs the script under chroot and writes its status to the "out" share.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,host,out,lib/modules} "$work/out"
cp "$busybox" "$root/bin/busybox"
order="drivers/virtio/virtio_ring.ko drivers/virtio/virtio.ko drivers/virtio/virtio_pci_modern_dev.ko
       drivers/virtio/virtio_pci_legacy_dev.ko drivers/virtio/virtio_pci.ko fs/netfs/netfs.ko fs/fscache/fscache.ko
       net/9p/9pnet.ko net/9p/9pnet_virtio.ko fs/9p/9p.ko net/can/can.ko net/can/can-raw.ko net/can/can-bcm.ko
       net/can/can-isotp.ko net/can/can-gw.ko drivers/net/can/dev/can-dev.ko drivers/net/can/vcan.ko
       drivers/net/can/vxcan.ko"
loads=
for module in $order; do
    [ -f "$modules/$module" ] || continue  # built into this kernel, or absent
    cp "$modules/$module" "$root/lib/modules/"
    loads="$loads $(basename "$module")"
done
printf '%s\n' "$script" "$@" >"$work/out/command"
cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in$loads; do insmod /lib/modules/\$m || echo "vm: cannot load \$m"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /host
mount -t 9p -o trans=virtio,version=9p2000.L out /out
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mount -t tmpfs tmp /host/tmp
mount -t tmpfs run /host/run
mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm
ip link set lo up
for i in 0 1; do ip link add dev vcan\$i type vcan && ip link set up vcan\$i; done
set --
while IFS= read -r line; do set -- "\$@" "\$line"; done </out/command
echo "== vm: kernel \$(uname -r), \$(nproc) CPUs; running \$1" >/out/output.txt
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8 \
    chroot /host /bin/sh "\$@" >>/out/output.txt 2>&1
echo \$? >/out/status
sync
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd.gz" || skip "cannot build the initramfs (cpio, gzip)"

seconds=${CANWIRE_VM_SECONDS:-600}
started=$(date +%s)
# Software emulation: KVM did not boot the guest on these machines.
qemu-system-x86_64 -m 1024 -smp 2 -display none -monitor none -serial "file:$work/console.log" -no-reboot \
    -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=ttyS0 quiet panic=-1" -nic none \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work/out,mount_tag=out,security_model=none" &
qemu_pid=$!
while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $(( $(date +%s) - started )) -ge "$seconds" ]; then
        echo "vm-test: the VM ran past ${seconds} s; stopped" >&2
        kill "$qemu_pid" 2>/dev/null
        break
    fi
    sleep 1
done
wait "$qemu_pid" 2>/dev/null
qemu_status=$?
qemu_pid=

[ -f "$work/out/output.txt" ] && cat "$work/out/output.txt"
if [ ! -f "$work/out/status" ]; then
    if [ ! -s "$work/console.log" ] && [ "$qemu_status" -ne 0 ]; then
        skip "qemu could not start the VM (status $qemu_status)"
    fi
    echo "vm-test: the VM ended without a result after $(( $(date +%s) - started )) s; its console:" >&2
    tail -n 30 "$work/console.log" >&2
    exit 1
fi
status=$(cat "$work/out/status")
echo "== vm: ${script##*/} exited with status $status after $(( $(date +%s) - started )) s"
exit "$status"
