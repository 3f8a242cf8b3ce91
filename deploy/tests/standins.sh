# Sourced by the registration tests: stand-in brokers on a PATH of their own,
# a fresh broker state for every case, and a runner for a table of cases with
# the preparations and checks its rows name.
#
# The names and places come from deploy/CMakeLists.txt through the test's
# environment (KELVORA_NAMESPACE, KELVORA_CLASS, KELVORA_PEGASUS_MODULE,
# KELVORA_PROVIDER_DIR, KELVORA_DATA_DIR, KELVORA_CLASS_MOF, KELVORA_SFCB_REG,
# KELVORA_PEGASUS_REG, KELVORA_REGISTER, KELVORA_MODULE_FILE, KELVORA_DEB_PREFIX,
# KELVORA_STATE_DIR, KELVORA_VERSION).
# A test calls standins_setup, installed_under, defines `invoke` (what a row's
# arguments run) and feeds run_cases its table.

standins=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

# Makes the PATH directories: base holds the few programs the script and the
# stand-ins use, so no real broker or service manager can be reached.
standins_setup() { # <work dir>
  path_dirs=$1/path
  export KELVORA_STANDIN_DIR=$1/broker
  mkdir -p "$path_dirs"/{base,sfcb,pegasus,services}
  local program tool
  for program in awk cat cksum cp dirname find grep mkdir mktemp mv printf readlink rm rmdir sed sort tail tr; do
    ln -s "$(type -P "$program")" "$path_dirs/base/$program"
  done
  for tool in sfcb/sfcbstage sfcb/sfcbunstage sfcb/sfcbrepos pegasus/cimmof pegasus/cimprovider \
              pegasus/cimconfig pegasus/cimcli pegasus/cimserver services/systemctl services/service; do
    ln -s "$standins/broker_standin.sh" "$path_dirs/$tool"
  done
  # sfcb's share directory (its schema directory in it) and its stage, under
  # the prefix its tools' directory is in, lie in the broker's state.
  ln -s "$KELVORA_STANDIN_DIR/share" "$path_dirs/share"
  mkdir -p "$path_dirs/var/lib"
  ln -s "$KELVORA_STANDIN_DIR/sfcb" "$path_dirs/var/lib/sfcb"
  dash=$(command -v dash) || fail "dash is needed to run the script as a plain POSIX shell"
}
broker_path() { # <stand-in sets: sfcb pegasus services>
  local path=$path_dirs/base set
  for set in "$@"; do path+=:$path_dirs/$set; done
  echo "$path"
}

# The installed files under <prefix>, as the script finds them.
installed_under() { # <prefix>
  case $KELVORA_PROVIDER_DIR in
    /*) echo "skipped: an absolute provider directory lies outside any unpacked tree"; exit 77 ;;
  esac
  script=$1/$KELVORA_REGISTER
  module_dir=$1/$KELVORA_PROVIDER_DIR installed_module_dir=$1/$KELVORA_PROVIDER_DIR
  class_mof=$1/$KELVORA_DATA_DIR/$KELVORA_CLASS_MOF
  sfcb_reg=$1/$KELVORA_DATA_DIR/$KELVORA_SFCB_REG
  pegasus_reg=$1/$KELVORA_DATA_DIR/$KELVORA_PEGASUS_REG
  installed=("$script" "$module_dir/$KELVORA_MODULE_FILE" "$class_mof" "$sfcb_reg" "$pegasus_reg")
  # The package's state, in the root the /usr prefix lies in.
  state_dir=${1%/usr}/$KELVORA_STATE_DIR
  local file
  for file in "${installed[@]}"; do [ -e "$file" ] || fail "$file is not installed"; done
}

# --- The brokers' state -------------------------------------------------------
# sfcb with its own files and the schema in place and a registration of its
# own; OpenPegasus running, with the directory of another provider in
# providerDir (current and planned) and the namespace holding the schema; no
# state of the package. A preparation that changes providerDir (or the
# module's directory) also sets what registering and unregistering must leave
# in it.
fresh_brokers() {
  module_dir=$installed_module_dir
  state=$KELVORA_STANDIN_DIR
  sfcb=$state/sfcb/stage pegasus=$state/pegasus schema_dir=$state/share/sfcb/CIM
  sfcb_shown=$path_dirs/var/lib/sfcb/stage # the stage as sfcb's tools name it
  rm -rf "$state" "$state_dir"
  mkdir -p "$sfcb"/{regs,mofs/root/interop} "$schema_dir" \
    "$pegasus"/{other-providers,third-providers,home/lib,server-wd,wd}
  rm -f "$module_dir/$other_module"
  printf '[CIM_ComputerSystem]\n   provider: OtherProvider\n' >"$sfcb/default.reg"
  echo '#pragma include ("CIM_Schema.mof")' >"$sfcb/mofs/root/interop/interop.mof"
  : >"$schema_dir/CIM_Schema.mof"
  : >"$pegasus/running"
  other_dir=$pegasus/other-providers third_dir=$pegasus/third-providers pegasus_home=$pegasus/home
  set_provider_dir "$other_dir" "$other_dir"
  registered_leaves "$other_dir:$module_dir"
  unregistered_leaves "$other_dir"
  class_ns=$pegasus/ns/${KELVORA_NAMESPACE//\//#} interop=$pegasus/ns/root#PG_InterOp
  mkdir -p "$class_ns" "$interop"
  : >"$class_ns/CIM_Sensor"
  : >"$state/log"
}
set_provider_dir() { # <current> <planned>
  echo "$1" >"$pegasus/providerDir"
  echo "$2" >"$pegasus/providerDir.planned"
}
# What providerDir holds once registered and once unregistered: <planned>
# and <current> (by default the same).
registered_leaves() { planned_registered=$1 current_registered=${2:-$1}; }
unregistered_leaves() { planned_unregistered=$1 current_unregistered=${2:-$1}; }
# Every file and its contents, but the log.
broker_state() { (cd "$state" && find . ! -name log -print -type f -exec cksum {} + | LC_ALL=C sort); }
checksum_of() { cksum <"$1" | sed 's/ .*//'; }

# --- Preparations a row names ---------------------------------------------------
run_script() { # <stand-in sets> -- <arguments>
  local sets=()
  while [ "$1" != -- ]; do sets+=("$1"); shift; done
  shift
  PATH=$(broker_path "${sets[@]}") script_command "$@" </dev/null
}
# How run_script starts the installed script; a check that shows the package
# in a view of its own starts it there instead.
script_command() { "$dash" "$script" "$@"; }
# Runs a stand-in broker tool as the test's own step.
broker_tool() { PATH=$(broker_path sfcb pegasus) "$@"; }
sfcb_registered_first() { run_script sfcb -- sfcb >/dev/null || fail "registering with sfcb failed"; }
pegasus_registered_first() { run_script pegasus -- pegasus >/dev/null || fail "registering with OpenPegasus failed"; }
# sfcb's tools print their help as they do where /bin/sh is that shell.
sfcb_help_as_under_dash() { echo dash >"$state/sfcb/shell"; }
sfcb_help_as_under_bash() { echo bash >"$state/sfcb/shell"; }
sfcb_staging_files_missing() { rm "$sfcb/default.reg"; }
sfcb_without_interop() { rm -r "$sfcb/mofs/root/interop"; }
sfcb_without_schema() { rm "$schema_dir/CIM_Schema.mof"; }
sfcb_schema_in_share() { mv "$schema_dir/CIM_Schema.mof" "${schema_dir%/*}/"; } # not where sfcbrepos reads it
sfcbrepos_failing() { echo sfcbrepos -f >>"$state/failing"; }
cimconfig_failing() { echo cimconfig >>"$state/failing"; }
sfcb_half_registered() { # stopped after staging
  sfcbrepos_failing
  ! run_script sfcb -- sfcb >/dev/null 2>&1 || fail "registering with a failing sfcbrepos succeeded"
  rm "$state/failing"
}
# An older version is registered: sfcb's repository and OpenPegasus's class
# and registration come from other files than the installed ones.
sfcb_holds_older_version() {
  sfcb_registered_first
  echo '// an older version' | tee -a "$sfcb/regs/${sfcb_reg##*/}" >>"$sfcb/mofs/$KELVORA_NAMESPACE/${class_mof##*/}"
  broker_tool sfcbrepos -f || fail "rebuilding sfcb's repository failed"
}
pegasus_holds_older_version() {
  pegasus_registered_first
  local items=() item
  mapfile -t items < <(grep -lx -- "$KELVORA_PEGASUS_MODULE" "$interop"/*)
  for item in "$class_ns/$KELVORA_CLASS" "${items[@]}"; do
    sed -i '2s/.*/an older version/' "$item"
  done
}
pegasus_half_registered() { # stopped after compiling the class
  mv "$interop" "$state/interop"
  ! run_script pegasus -- pegasus >/dev/null 2>&1 || fail "registering without the interop namespace succeeded"
  mv "$state/interop" "$interop"
  [ -f "$class_ns/$KELVORA_CLASS" ] || fail "the half registration did not compile the class"
}
pegasus_down() { rm "$pegasus/running"; }
pegasus_without_namespace() { rm -r "$class_ns"; }
pegasus_without_schema() { rm "$class_ns/CIM_Sensor"; }
# providerDir as OpenPegasus has it: a value never set is the relative
# default lib, in both values; the host's entries are kept as they are, the
# module's directory appended to each value that lacks it.
pegasus_default_lib() { # a server built from source, with no providerDir set
  rm "$pegasus"/providerDir{,.planned}
  registered_leaves "lib:$module_dir"
  unregistered_leaves lib
}
pegasus_relative_and_absolute() {
  set_provider_dir "$pegasus_home/lib:$other_dir" "lib:$other_dir:$third_dir"
  registered_leaves "lib:$other_dir:$third_dir:$module_dir" "$pegasus_home/lib:$other_dir:$module_dir"
  unregistered_leaves "lib:$other_dir:$third_dir" "$pegasus_home/lib:$other_dir"
}
# A planned removal stays planned, and a planned entry does not become current.
pegasus_planned_removal() {
  set_provider_dir "$other_dir:$third_dir" "$other_dir"
  registered_leaves "$other_dir:$module_dir" "$other_dir:$third_dir:$module_dir"
  unregistered_leaves "$other_dir" "$other_dir:$third_dir"
}
pegasus_planned_addition() {
  set_provider_dir "$other_dir" "$other_dir:$third_dir"
  registered_leaves "$other_dir:$third_dir:$module_dir" "$other_dir:$module_dir"
  unregistered_leaves "$other_dir:$third_dir" "$other_dir"
}
# A relative entry after an absolute one is resolved against the working
# directory of the process checking it, which the server has, and cimconfig
# refuses the value with the module's directory appended.
pegasus_relative_entry_in_server_wd() {
  mkdir "$pegasus/server-wd/lib"
  set_provider_dir "$other_dir:lib" "$other_dir"
  registered_leaves "$other_dir:$module_dir" "$other_dir:lib:$module_dir"
  unregistered_leaves "$other_dir" "$other_dir:lib"
}
pegasus_provider_dir_gone() { rmdir "$other_dir"; } # still listed, the server runs with it
pegasus_provider_dir_current() { # the host's own entry, before registering
  set_provider_dir "$other_dir:$module_dir" "$other_dir:$module_dir"
  registered_leaves "$other_dir:$module_dir"
  unregistered_leaves "$other_dir:$module_dir"
}
pegasus_provider_dir_current_only() {
  set_provider_dir "$module_dir:$other_dir" "$other_dir"
  registered_leaves "$other_dir:$module_dir" "$module_dir:$other_dir"
  unregistered_leaves "$other_dir" "$module_dir:$other_dir"
}
pegasus_provider_dir_planned_only() {
  set_provider_dir "$other_dir" "$module_dir:$other_dir"
  registered_leaves "$module_dir:$other_dir" "$other_dir:$module_dir"
  unregistered_leaves "$module_dir:$other_dir" "$other_dir"
}
# Registered, then the operator put other entries around the module's
# directory, planning a value other than the current one.
pegasus_registered_among_others() {
  pegasus_registered_first
  set_provider_dir "$other_dir:$module_dir:$third_dir" "$third_dir:$module_dir"
  unregistered_leaves "$third_dir" "$other_dir:$third_dir"
}
pegasus_registered_alone() {
  pegasus_registered_first
  set_provider_dir "$module_dir" "$module_dir"
  unregistered_leaves "$module_dir"
}
pegasus_provider_dir_only_module() { # the host's own entry
  set_provider_dir "$module_dir" "$module_dir"
  unregistered_leaves "$module_dir"
}
# Registered, then another provider's module came into the module's directory.
other_module=libotherprovider.so
pegasus_other_module_beside() {
  pegasus_registered_first
  : >"$module_dir/$other_module"
  unregistered_leaves "$other_dir:$module_dir"
}
# Registered by 1.1.0, which recorded the one entry it put into both values.
pegasus_registered_by_1_1() {
  set_provider_dir "$module_dir:$other_dir" "$module_dir:$other_dir"
  mkdir -p "$state_dir" && echo "$module_dir" >"$state_dir/pegasus-provider-dir-entry"
  registered_leaves "$module_dir:$other_dir"
}
services_know_sfcb() { echo sfcb >"$state/services"; }

# --- Checks a row names: each prints what is wrong and fails ------------------------
sfcb_registered() {
  local entries
  entries=$(grep -cx -- "$KELVORA_CLASS" "$state/sfcb/registry" 2>/dev/null)
  [ "$entries" = 1 ] || { echo "sfcb's registry has ${entries:-no} entries for $KELVORA_CLASS, not one"; return 1; }
  grep -qx CIM_ComputerSystem "$state/sfcb/registry" || { echo "sfcb lost its own registration"; return 1; }
  grep -qx -- "$KELVORA_NAMESPACE/${class_mof##*/} $(checksum_of "$class_mof")" "$state/sfcb/repository" ||
    { echo "sfcb's repository lacks the installed class in $KELVORA_NAMESPACE"; return 1; }
}
# Nothing staged is left, not even the namespace's directories.
sfcb_unregistered() {
  local left
  left=$(find "$sfcb" -name "${sfcb_reg##*/}" -o -name "${class_mof##*/}")
  [ ! -e "$sfcb/mofs/${KELVORA_NAMESPACE%%/*}" ] || left+=" $sfcb/mofs/${KELVORA_NAMESPACE%%/*}"
  [ -z "$left" ] || { echo "still staged: $left"; return 1; }
  ! grep -sqx -- "$KELVORA_CLASS" "$state/sfcb/registry" || { echo "sfcb's registry still has $KELVORA_CLASS"; return 1; }
  ! grep -sq -- "^$KELVORA_NAMESPACE/" "$state/sfcb/repository" || { echo "sfcb's repository still has $KELVORA_NAMESPACE"; return 1; }
}
# The installed class and registration are in force, once each, and
# providerDir is as the row's preparation says.
pegasus_registered() {
  [ "$(sed -n 2p "$class_ns/$KELVORA_CLASS" 2>/dev/null)" = "$(checksum_of "$class_mof")" ] ||
    { echo "OpenPegasus lacks the installed class $KELVORA_CLASS"; return 1; }
  local instances=() item
  mapfile -t instances < <(grep -lx -- "$KELVORA_PEGASUS_MODULE" "$interop"/* 2>/dev/null)
  [ ${#instances[@]} = 3 ] || { echo "${#instances[@]} instances of the registration, not 3"; return 1; }
  for item in "${instances[@]}"; do
    [ "$(sed -n 2p "$item")" = "$(checksum_of "$pegasus_reg")" ] ||
      { echo "${item##*/} is not the installed registration's"; return 1; }
  done
  provider_dir_is "$planned_registered" "$current_registered"
}
pegasus_unregistered() {
  [ ! -e "$class_ns/$KELVORA_CLASS" ] || { echo "the class $KELVORA_CLASS is still there"; return 1; }
  [ -z "$(ls -A "$interop")" ] || { echo "left in the interop namespace: $(ls "$interop")"; return 1; }
  [ -f "$class_ns/CIM_Sensor" ] || { echo "CIM_Sensor went with the class"; return 1; }
  provider_dir_unregistered
}
provider_dir_unregistered() { provider_dir_is "$planned_unregistered" "$current_unregistered"; }
# The current value only while the server runs; a value never set is lib.
provider_dir_is() { # <planned> <current>
  local planned current
  planned=$(cat "$pegasus/providerDir.planned" 2>/dev/null || echo lib)
  [ "$planned" = "$1" ] || { echo "planned providerDir is '$planned', not '$1'"; return 1; }
  [ -f "$pegasus/running" ] || return 0
  current=$(cat "$pegasus/providerDir" 2>/dev/null || echo lib)
  [ "$current" = "$2" ] || { echo "current providerDir is '$current', not '$2'"; return 1; }
}
# Once the module's directory is gone, as after the package's removal, the
# server stops with cimserver -s (when it runs) and starts again.
pegasus_stops_and_starts() {
  local hidden=$state/module-dir-gone output
  if [ -e "$module_dir" ]; then
    [[ $module_dir = "$work"/* ]] || { echo "$module_dir lies outside the test: it cannot be taken away"; return 1; }
    mv "$module_dir" "$hidden"
  fi
  output=$(cd "$pegasus/wd" && { [ ! -f "$pegasus/running" ] || broker_tool cimserver -s; } 2>&1 &&
    broker_tool cimserver 2>&1) || output="failed: $output"
  [ ! -e "$hidden" ] || mv "$hidden" "$module_dir"
  [[ $output != failed:* ]] || { echo "without $module_dir the server does not stop and start: ${output#failed: }"; return 1; }
}
# The package's records of providerDir: exactly <records>, each naming the
# module's directory.
records_are() { # <record...>
  local record
  [ "$(ls -A "$state_dir" 2>/dev/null | xargs)" = "$*" ] ||
    { echo "the package's state is '$(ls -A "$state_dir" 2>/dev/null | xargs)', not '$*'"; return 1; }
  for record; do
    [ "$(cat "$state_dir/$record")" = "$module_dir" ] || { echo "$record does not name $module_dir"; return 1; }
  done
}
added_to_both_recorded() { records_are pegasus-current-entry pegasus-planned-entry; }
added_to_current_recorded() { records_are pegasus-current-entry; }
added_to_planned_recorded() { records_are pegasus-planned-entry; }
entry_kept_recorded() { records_are pegasus-kept-entry; }
no_state() { [ ! -e "$state_dir" ] || { echo "the package's state is left: $(ls -A "$state_dir")"; return 1; }; }
unchanged() {
  [ "$(broker_state)" = "$before" ] || { echo "the broker changed:"; diff <(echo "$before") <(broker_state); return 1; }
}
# Only the read-only questions reached the broker's tools.
only_queries() {
  local others
  others=$(grep -vE '^(sfcbstage -h|sfcbrepos -h|cimcli gc |cimconfig -g )' "$state/log")
  [ -z "$others" ] || { echo "tools that change the broker ran: $others"; return 1; }
}
provider_dir_untouched() {
  ! grep -qE '^cimconfig -[su]' "$state/log" || { echo "providerDir was set again"; return 1; }
}
restarted_sfcb() {
  grep -qx 'systemctl restart sfcb' "$state/log" || { echo "sfcb was not restarted through systemctl"; return 1; }
}
# Before it acts, a restart says that it stops every sfcbd and drops an
# environment given by hand, and where the settings that survive it live.
restart_announced() {
  local note
  note=$(grep -n "stops every sfcbd of this host" <<<"$output" | sed 's/:.*//')
  [ -n "$note" ] || { echo "nothing says that a restart stops every sfcbd"; return 1; }
  [[ $output = *"/etc/kelvoracim/kelvoracim.conf survive a restart"* ]] ||
    { echo "nothing says where settings that survive a restart live"; return 1; }
  ! grep -n '^kelvoracim-register: restarted sfcb' <<<"$output" | sed 's/:.*//' |
    awk -v note="$note" '$1 < note { found = 1 } END { exit !found }' ||
    { echo "the note comes after the restart"; return 1; }
}
# Advice that can be followed once the package is gone names no script of it:
# the script appears only as the name its own lines start with, and as what failed.
no_advice_to_run_the_script() {
  local advice
  advice=$(sed 's/^kelvoracim-register: //; s/^kelvoracim: kelvoracim-register [^(]*failed (//' <<<"$output" |
           grep kelvoracim-register)
  [ -z "$advice" ] || { echo "advice names kelvoracim-register: $advice"; return 1; }
}
# Registering took effect in the running server: no restart is asked for.
no_restart_needed() {
  [[ $output != *"restart the CIM server"* ]] || { echo "a restart is asked for"; return 1; }
}
one_line() {
  [ "$(wc -l <<<"$output")" = 1 ] || { echo "more than one line of output"; return 1; }
}
installed_intact() {
  local file
  for file in "${installed[@]}"; do [ -e "$file" ] || { echo "$file was deleted"; return 1; }; done
}

# --- The table --------------------------------------------------------------------
# Rows: name | stand-in sets on PATH | preparations | arguments | exit status |
# checks | text the output must hold. `-` is an empty field; # starts a comment.
# An argument {name} is the value of the variable name, as one word whatever it
# holds (the test's paths hold spaces and brackets).
run_cases() {
  local name sets prepare arguments status checks text step check problem failed=0
  local -a argv
  while IFS='|' read -r -u 3 name sets prepare arguments status checks text; do
    name=$(trim "$name")
    [[ -n $name && $name != \#* ]] || continue
    fresh_brokers
    for step in $prepare; do [ "$step" = - ] || "$step"; done
    before=$(broker_state)
    : >"$state/log"
    [ "$(trim "$sets")" != - ] || sets=
    [ "$(trim "$arguments")" != - ] || arguments=
    mapfile -t argv < <(argument_words "$arguments")
    # shellcheck disable=SC2086 # the field is a list of words
    output=$(PATH=$(broker_path $sets) invoke "${argv[@]}" 2>&1 </dev/null) && got=0 || got=$?
    problems=()
    [ "$got" = "$(trim "$status")" ] || problems+=("exit status $got, expected $(trim "$status")")
    for check in $checks installed_intact; do
      [ "$check" = - ] || problem=$("$check") || problems+=("$problem")
    done
    text=$(trim "$text")
    [[ $text = - || $output = *"$text"* ]] || problems+=("the output lacks: $text")
    if [ ${#problems[@]} -gt 0 ]; then
      failed=$((failed + 1))
      printf 'FAIL: %s\n' "$name" >&2
      printf '  %s\n' "${problems[@]}" >&2
      printf '  output:\n%s\n  tools run:\n%s\n' "$output" "$(cat "$state/log")" >&2
    fi
  done 3<&0
  [ "$failed" = 0 ] || fail "$failed cases failed"
}
argument_words() { # <the arguments field>: one word a line, {name} replaced
  local word
  for word in $1; do
    if [[ $word =~ ^\{([a-z_]+)\}$ ]]; then
      printf '%s\n' "${!BASH_REMATCH[1]}"
    else
      printf '%s\n' "$word"
    fi
  done
}
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }
