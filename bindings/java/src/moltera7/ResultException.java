package moltera7;

/** Thrown by {@link Result#check()} and {@link Terminal#open(String)} for a call that did not succeed. */
public final class ResultException extends RuntimeException {
    private static final long serialVersionUID = 1L;
    public final transient Result result;

    public ResultException(Result result) {
        super(result.toString());
        this.result = result;
    }
}
