#!/usr/bin/env bash
# Prints the host's policy routing, routes, firewall rules and named network namespaces in a
# stable form, so CI can show that a test run left them exactly as it found them. Counters and
# route lifetimes that move on their own are left out.
set -uo pipefail

section() {
  echo "== $1"
  shift
  "$@" 2>&1 || echo "(unavailable)"
}

{
  section "ip rule" ip rule
  section "ip -6 rule" ip -6 rule
  section "ip route show table all" ip route show table all
  section "ip -6 route show table all" ip -6 route show table all
  section "nft list ruleset" nft -s list ruleset
  section "ip netns list" ip netns list
} | sed -E 's/ expires [0-9]+sec//'
