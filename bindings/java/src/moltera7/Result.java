package moltera7;

/** What one call gave: the code, its words from the library, and what was read. */
public final class Result {
    public final String function;
    public final int code;
    public final String words;
    /** The bytes read, at the length handed over; null unless the read succeeded. */
    public final byte[] data;
    /** The track text or the PIN entry; null when none came. */
    public final String text;
    /**
     * For a call that did not give 1, what the operating system said behind
     * it ("open /dev/ttyUSB0: Permission denied ..."); "" when it said nothing.
     */
    public final String reason;

    /** The words are those of wordsOf's result (the function's own, but for an opening). */
    Result(String function, String wordsOf, int code, byte[] data, String text, String reason) {
        this.function = function;
        this.code = code;
        String w = Terminal.resultText(wordsOf, code);
        this.words = w == null ? "" : w;
        this.data = data;
        this.text = text;
        this.reason = reason;
    }

    public boolean ok() {
        return code == 1;
    }

    public Result check() {
        if (!ok()) throw new ResultException(this);
        return this;
    }

    @Override
    public String toString() {
        if (words.isEmpty() && function.startsWith("cpu_")) return function + ": " + code;  // no words in the library's table
        return function + ": " + code + " " + (words.isEmpty() ? "a result " + function + " does not give" : words);
    }
}
