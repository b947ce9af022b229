/*
 * Test support: reading the library's standard output as the tests compare it.
 */
package com.kelmo.comm;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

final class LibraryOutput {
    /** The open's entry line; group 1 is the process id, group 2 the thread id. */
    static final Pattern OPEN_LINE = Pattern.compile(
            "##call OrvaneSerialPort_open, processid\\[0x([0-9a-f]{16})\\],"
            + " threadid\\[0x([0-9a-f]{16})\\]\r\n");

    /** What an open entry line is replaced with by {@link #withOpenLinesMarked}. */
    static final String OPEN_MARK = "<open>\r\n";

    private LibraryOutput() {}

    /** The load banner: the first line, with its "\r\n". */
    static String banner(String stdout) {
        int end = stdout.indexOf("\r\n");
        return end < 0 ? stdout : stdout.substring(0, end + 2);
    }

    static String afterBanner(String stdout) {
        return stdout.substring(banner(stdout).length());
    }

    /**
     * Drops the lines of the listener thread (event handler entry, drain passes, wake-ups),
     * whose number and place depend on how the bytes arrived; keeps every other byte.
     */
    static String withoutListenerLines(String text) {
        StringBuilder kept = new StringBuilder();
        int start = 0;
        while (start < text.length()) {
            int end = text.indexOf('\n', start);
            end = end < 0 ? text.length() : end + 1;
            String line = text.substring(start, end);
            if (!(line.startsWith("##call OnSerialEvent(") || line.startsWith("##serial read ")
                        || line.startsWith("##event send##"))) {
                kept.append(line);
            }
            start = end;
        }
        return kept.toString();
    }

    /** The process ids shown by the open entry lines, in order. */
    static List<Long> openProcessIds(String text) {
        List<Long> ids = new ArrayList<>();
        Matcher m = OPEN_LINE.matcher(text);
        while (m.find()) {
            ids.add(Long.parseUnsignedLong(m.group(1), 16));
        }
        return ids;
    }

    static String withOpenLinesMarked(String text) {
        return OPEN_LINE.matcher(text).replaceAll(OPEN_MARK);
    }
}
