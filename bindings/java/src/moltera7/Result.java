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

    Result(String function, int code, byte[] data, String text) {
        this.function = function;
        this.code = code;
        String w = Terminal.resultText(function, code);
        this.words = w == null ? "" : w;
        this.data = data;
        this.text = text;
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
        return function + ": " + code + " " + (words.isEmpty() ? "a result " + function + " does not give" : words);
    }
}
