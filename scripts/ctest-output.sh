# Reads ctest's output for scripts/test. Sourced; the tests in scripts/tests/ctest-output feed
# it lines as ctest writes them.
#
# A result line, up to the test's name. ctest right-aligns its counter ("  7/1403 Test   #7: ..."),
# so the line may start with spaces, pads the test number after "#" as well, and writes a retry's
# result with no counter at all.
result_line='^ *([0-9]+/[0-9]+)? *Test +#[0-9]+: '

# Lines kept of each failing run's output: the first (where most failures show first) and the last
# (the test's own summary, a sanitizer's report).
head_lines=60
tail_lines=40

# Passes ctest's output through, cutting the output block of every failing run to its first and
# last lines, and appends the whole block to the test's own file in the folder given. A block is
# what follows a result line that is not a pass, up to the next line ctest writes itself.
cap_failed_output() {
  awk -v folder="$1" -v head="$head_lines" -v tail="$tail_lines" -v result="$result_line" '
    function ctest_line(line) {
      return line ~ result || line ~ /^ +Start +[0-9]+: / ||
             line ~ /^[0-9]+% tests passed/ || line ~ /^Total Test time/
    }
    function close_block(   i, first) {
      if (file == "") {
        return
      }
      if (count > head + tail) {
        printf "[... %d lines cut; the whole output: %s]\n", count - head - tail, file
      }
      first = count > head + tail ? count - tail + 1 : head + 1
      for (i = first; i <= count; i++) {
        print kept[i % tail]
      }
      close(file)
      file = ""
    }
    {
      if (ctest_line($0)) {
        close_block()
        print
        fflush()
        if ($0 ~ result && $0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) {
          name = $0
          sub(result, "", name)
          sub(/ .*/, "", name)
          gsub(/[^A-Za-z0-9_.-]/, "_", name)
          file = folder "/" name ".log"
          count = 0
        }
        next
      }
      if (file == "") {
        print
        next
      }
      print >>file
      count++
      if (count <= head) {
        print
      } else {
        kept[count % tail] = $0
      }
    }
    END { close_block() }
  '
}

# Every test of the preset's ctest output that failed, and every one that passed only after a
# failed run: "<test>\t<failed|retried>".
classify_tests() {
  awk -v result="$result_line" '
    $0 ~ result {
      number = $0
      sub(/:.*/, "", number)
      sub(/.*#/, "", number)
      name = $0
      sub(result, "", name)
      sub(/ .*/, "", name)
      names[number] = name
      if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) {
        failed_once[number] = 1
        passed_last[number] = 0
      } else if ($0 ~ / Passed /) {
        passed_last[number] = 1
      }
    }
    END {
      for (number in failed_once) {
        print names[number] "\t" (passed_last[number] ? "retried" : "failed")
      }
    }
  ' "$1" | sort
}
