#!/bin/sh
# Guest test sequence. The cases that must hold without udevd run first; then udevd starts,
# as on a real system, and the rest runs. Exit status: the number of failed steps.
fail=0
step() {  # name command...
  name=$1; shift
  echo "=== $name"
  if timeout 240 "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; fail=$((fail + 1)); fi
}

step "USB without udevd" usbvm_guest_tests --gtest_filter='NoUdevd*' --gtest_brief=1

mkdir -p /run/udev
systemd-udevd --daemon 2>/dev/null || { echo "usbvm: systemd-udevd did not start"; fail=$((fail + 1)); }
udevadm trigger --action=add && udevadm settle --timeout=10

step "USB with udevd" usbvm_guest_tests --gtest_filter='-NoUdevd*' --gtest_brief=1

exit "$fail"
